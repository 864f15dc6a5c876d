/*
 * Bundles the query objects of the two tables around one database handle, and rebuilds the bundle
 * for a default handle, a context or a transaction.
 */
#include "mapper/gen.hpp"

namespace mapper {

Query Q;
// References into Q: when SetDefault assigns a new value to Q, they show it without being bound
// again.
product& Product = Q.Product;
productImage& ProductImage = Q.ProductImage;

Query Use(const orm::DB& db, std::initializer_list<orm::Option> options) {
  std::span<const orm::Option> opts(options.begin(), options.size());
  return Query{db, newProduct(db, opts), newProductImage(db, opts)};
}

void SetDefault(const orm::DB& db, std::initializer_list<orm::Option> options) {
  Q = Use(db, options);
}

Query Query::WithContext(orm::Context ctx) const {
  return Use(db.WithContext(std::move(ctx)));
}

Error Query::Transaction(
    const std::function<Error(const Query& tx)>& fc) const {
  auto [tx, err] = db.Begin();
  if (err) return err;
  // The callback's Query is a temporary on `tx`; work done through the global Q stays outside this
  // transaction.
  if (Error fc_err = fc(Use(tx))) {
    // The callback's failure is the one to report.
    (void)tx.Rollback();
    return fc_err;
  }
  return tx.Commit();
}

}  // namespace mapper
