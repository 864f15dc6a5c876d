#include "services/init.hpp"

#include "dbutil/dbutil.hpp"
#include "mapper/gen.hpp"

namespace services {

void InitStore() {
  dbutil::InitMySQLDB();
  mapper::SetDefault(dbutil::DB);
}

}  // namespace services
