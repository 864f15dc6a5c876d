#include "support/galera_cluster.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/http_client.hpp"
#include "support/own_mariadb.hpp"

namespace test_support {

namespace {

constexpr char kProvider[] = "/usr/lib/galera/libgalera_smm.so";
// A state transfer copies the whole data directory; the first join of a
// loaded machine takes a few seconds, an unlucky one much longer.
constexpr auto kJoinTimeout = std::chrono::seconds(120);
constexpr int kStartAttempts = 5;

// Gives `path` to `user` (nothing to do when the test is not root).
void GiveTo(const std::filesystem::path& path, const std::string& user) {
  if (::geteuid() != 0) return;
  const passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr || ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    ADD_FAILURE() << "cannot give " << path << " to user " << user;
  }
}

}  // namespace

struct GaleraCluster::Node {
  TempDir dir;
  TestDbSettings settings;
  pid_t pid = -1;
  int gmcast_port = 0;  // group communication
  int ist_port = 0;     // incremental state transfer
  int sst_port = 0;     // full state transfer (the rsync daemon)
  std::string name;
};

namespace {

// A global status variable of the server on `socket`; "" when it does not
// answer.
std::string StatusOf(const std::string& socket, const std::string& name) {
  return RootQuery(
             socket,
             "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
             "WHERE VARIABLE_NAME = '" +
                 name + "'")
      .value_or("");
}

}  // namespace

GaleraCluster::GaleraCluster(int size) {
  user_ = ::geteuid() == 0 ? "mysql" : ProcessUserName();
  for (int i = 0; i < size; ++i) {
    auto node = std::make_unique<Node>();
    node->name = fmt::format("node{}", i + 1);
    node->settings.host = "127.0.0.1";
    node->settings.user = "catalog";
    node->settings.password = "cluster-password-4Kd";
    node->settings.socket = (node->dir.path() / "sock").string();
    GiveTo(node->dir.path(), user_);
    if (!InstallDataDirectory(node->dir.path(), user_)) return;
    nodes_.push_back(std::move(node));
  }
  if (!Launch(*nodes_[0], true)) return;
  // Made on the first node before anyone joins: every joiner receives it
  // with its state transfer.
  if (!CreateTestAccount(nodes_[0]->settings)) return;
  for (int i = 1; i < size; ++i) {
    if (!Launch(*nodes_[i], false)) return;
  }
  ok_ = true;
}

GaleraCluster::~GaleraCluster() {
  for (auto& node : nodes_) KillServer(node->pid);
}

const TestDbSettings& GaleraCluster::settings(int i) const {
  return nodes_.at(i)->settings;
}

pid_t GaleraCluster::pid(int i) const { return nodes_.at(i)->pid; }

void GaleraCluster::Stop(int i) {
  Node& node = *nodes_.at(i);
  if (node.pid <= 0) return;
  ::kill(node.pid, SIGTERM);
  ::waitpid(node.pid, nullptr, 0);
  node.pid = -1;
}

bool GaleraCluster::Start(int i) {
  Node& node = *nodes_.at(i);
  return node.pid > 0 || Launch(node, false);
}

bool GaleraCluster::Launch(Node& node, bool bootstrap) {
  // The running nodes' group communication ports, for a joiner to find
  // the cluster by.
  std::string members;
  for (const auto& other : nodes_) {
    if (other.get() == &node || other->pid <= 0) continue;
    members += fmt::format("{}127.0.0.1:{}", members.empty() ? "" : ",",
                           other->gmcast_port);
  }
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    std::set<int> ports;
    while (ports.size() < 4) ports.insert(FreePort());
    auto port = ports.begin();
    node.settings.port = *port++;
    node.gmcast_port = *port++;
    node.ist_port = *port++;
    node.sst_port = *port++;
    std::vector<std::string> args =
        ServerArgs(node.dir.path(), user_, node.settings.port);
    const std::string gmcast = fmt::format("127.0.0.1:{}", node.gmcast_port);
    args.insert(
        args.end(),
        {"--wsrep-on=ON", std::string("--wsrep-provider=") + kProvider,
         "--wsrep-cluster-name=catalog-test", "--wsrep-node-name=" + node.name,
         "--wsrep-cluster-address=gcomm://" + (bootstrap ? "" : members),
         "--wsrep-node-address=" + gmcast,
         fmt::format("--wsrep-provider-options=gmcast.listen_addr=tcp://{};"
                     "ist.recv_addr=127.0.0.1:{};gcache.size=32M",
                     gmcast, node.ist_port),
         "--wsrep-sst-method=rsync",
         fmt::format("--wsrep-sst-receive-address=127.0.0.1:{}", node.sst_port),
         "--binlog-format=ROW", "--innodb-autoinc-lock-mode=2"});
    if (bootstrap) args.push_back("--wsrep-new-cluster");
    node.pid = SpawnServer(std::move(args), node.dir.path() / "error.log");
    if (node.pid > 0 && WaitUntilSynced(node)) return true;
    // Ended early: most often a port that another program took meanwhile.
    // A node that still runs but never got there will not do better.
    if (node.pid > 0) break;
  }
  KillServer(node.pid);
  ADD_FAILURE() << "Galera " << node.name << " did not reach Synced: "
                << ReadFile(node.dir.path() / "error.log");
  return false;
}

bool GaleraCluster::WaitUntilSynced(Node& node) {
  const auto deadline = std::chrono::steady_clock::now() + kJoinTimeout;
  if (!WaitUntilAnswering(node.settings.socket, node.pid, kJoinTimeout)) {
    return false;
  }
  while (std::chrono::steady_clock::now() < deadline) {
    if (StatusOf(node.settings.socket, "wsrep_local_state_comment") ==
        "Synced") {
      return true;
    }
    if (::waitpid(node.pid, nullptr, WNOHANG) == node.pid) {
      node.pid = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace test_support
