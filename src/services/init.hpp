#pragma once

#include <utility>

#include "platform/error.hpp"
#include "platform/orm/db.hpp"
#include "services/existence.hpp"

namespace services {

// The line on standard error when the server is a Galera cluster node and
// table product has no unique key over the product's identity.
inline constexpr char kClusterKeyWarning[] =
    "warning: the database server is a Galera cluster node and table product "
    "has no unique key on (source, barcode, name): services that reach "
    "different nodes can store a product twice; apply config/cluster.sql";

// The store's start-up step, run once per process before the HTTP server
// starts: opens the database (dbutil::InitMySQLDB, which ends the process
// with status 2 on any failure) and binds the query layer's default root
// and its shortcuts to dbutil::DB (mapper::SetDefault). With
// `check_cluster` it also looks at how the catalogue is set up and warns
// (kClusterKeyWarning) when it is not ready for services on several cluster
// nodes; that never stops the start-up, since a single service is still
// correct there. The parent asks for it alone, so the line is written once
// per service rather than once per worker.
void InitStore(bool check_cluster = false);

// Whether `db`'s server runs as a Galera node: wsrep_on is ON for its
// sessions. False on a server that has no such variable.
std::pair<bool, platform::Error> IsGaleraNode(const platform::orm::DB& db);

// Whether table product of `db`'s database has a unique key whose columns
// all belong to the existence check's identity (source, barcode, name):
// then two nodes' stores of one product conflict when they certify, and
// one of them loses. The primary key (id) does not count: each node hands
// out ids of its own.
std::pair<bool, platform::Error> HasIdentityKey(const platform::orm::DB& db);

// How table product's column source compares, as the server says: its
// character set, collation and padding.
std::pair<SourceCollation, platform::Error> ReadSourceCollation(
    const platform::orm::DB& db);

// The same, or, when the server cannot say, config/schema.sql's collation
// after a warning on standard error. Read once per process, at start-up:
// the service never alters its tables.
SourceCollation SourceCollationOf(const platform::orm::DB& db);

}  // namespace services
