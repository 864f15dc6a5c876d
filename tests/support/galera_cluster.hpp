#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace test_support {

// A MariaDB Galera cluster of the test's own on loopback: `size` nodes of
// the Debian packages (mariadb-server, galera-4), each a mariadbd started
// directly with --no-defaults in a temporary directory, state transfers by
// rsync. Node 0 starts the cluster (--wsrep-new-cluster); each further
// node starts once the one before it is Synced. Every node serves the same
// account, which may do everything.
//
// Run as root, the nodes run as user mysql and their directories belong to
// it: a joiner's rsync daemon started by root would drop to user "nobody",
// which cannot write the data directory (rsync exit code 23). Each node's
// four ports (SQL, group communication, incremental and full state
// transfer) are picked just before it starts and picked again when it
// cannot bind them: other programs' outgoing connections take ephemeral
// ports at any moment.
//
// Killed and removed when the object goes. Not thread-safe.
class GaleraCluster {
 public:
  explicit GaleraCluster(int size = 3);
  ~GaleraCluster();
  GaleraCluster(const GaleraCluster&) = delete;
  GaleraCluster& operator=(const GaleraCluster&) = delete;

  // False (and a test failure was added) when the cluster did not form.
  bool ok() const { return ok_; }
  int size() const { return static_cast<int>(nodes_.size()); }
  // Where node `i` serves SQL, with the cluster's account.
  const TestDbSettings& settings(int i) const;
  pid_t pid(int i) const;

  // Shuts node `i` down (SIGTERM; it leaves the cluster in order) and
  // waits until it is gone.
  void Stop(int i);
  // Starts node `i` again, joining the nodes that run (an incremental
  // state transfer from one of them), and waits until it is Synced. False,
  // with a test failure, when it does not get there.
  bool Start(int i);

 private:
  struct Node;
  bool Launch(Node& node, bool bootstrap);
  bool WaitUntilSynced(Node& node);

  std::string user_;  // the nodes' system user
  std::vector<std::unique_ptr<Node>> nodes_;
  bool ok_ = false;
};

}  // namespace test_support
