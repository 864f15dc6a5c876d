#pragma once

#include <functional>
#include <initializer_list>

#include "mapper/product.gen.hpp"
#include "mapper/product_image.gen.hpp"
#include "platform/orm/context.hpp"
#include "platform/orm/db.hpp"

// The typed query layer over the catalogue's two tables: the root below,
// kept by hand, over the accessors that scripts/gen-tables writes.
namespace mapper {

// The root of the query layer: a database handle and an accessor for each
// table, built on it. A plain value.
//
// Thread-safe to use from any number of threads once built; building or
// assigning one is not.
struct Query {
  orm::DB db;
  product Product;
  productImage ProductImage;

  // Whether the root has an open handle.
  bool Available() const { return db.IsOpen(); }
  // The same root with every statement run under `ctx`.
  Query WithContext(orm::Context ctx) const;
  // Runs `fc` with a root bound to a new transaction: committed when fc
  // succeeds, rolled back when it fails.
  Error Transaction(const std::function<Error(const Query& tx)>& fc) const;
};

// A root on `db` (any handle, also a transaction's: its accessors then run
// inside the transaction).
Query Use(const orm::DB& db, std::initializer_list<orm::Option> options = {});

// Makes Q the root on `db`. Called once during start-up, before any request
// is served; never again.
void SetDefault(const orm::DB& db,
                std::initializer_list<orm::Option> options = {});

// The default root: empty (no handle) until SetDefault runs, and never
// changed after that.
extern Query Q;
// Q's accessors, for reading by all handlers at once.
extern product& Product;
extern productImage& ProductImage;

}  // namespace mapper
