#pragma once

namespace services {

// The store's start-up step, run once per process before the HTTP server
// starts: opens the database (dbutil::InitMySQLDB, which ends the process
// with status 2 on any failure) and binds the query layer's default root
// and its shortcuts to dbutil::DB (mapper::SetDefault).
void InitStore();

}  // namespace services
