// backoffice-fixture: the test back office as a program of its own.
//
//   backoffice-fixture --dir DIR --ca-file FILE [--port PORT] [--delay-ms MS]
//
// Serves the sample content of DIR on 127.0.0.1:PORT (PORT 0 or absent: a
// free port), TLS and plain HTTP on the same port:
//   /shop/manage/goods/list?...&page=N     DIR/list/N.json
//   /shop/manage/goods/edit?goods_id=ID    DIR/detail/ID.json
//   /data/attachment/PATH                  DIR/data/attachment/PATH
// and 404 for anything else, each reply after MS milliseconds (default 0:
// at once), to stand in for a distant server. Writes the throwaway CA
// certificate that verifies the server (IP:127.0.0.1, DNS:localhost) to FILE,
// then prints the port on a line of its own on standard output, and serves
// until it gets SIGINT or SIGTERM. Point SHOP_HOST at 127.0.0.1:PORT and
// SHOP_CA_FILE at FILE.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "support/backoffice.hpp"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: backoffice-fixture --dir DIR --ca-file FILE "
               "[--port PORT] [--delay-ms MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, ca_file;
  int port = 0;
  int delay_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view flag = argv[i];
    if (flag == "--dir") {
      dir = argv[i + 1];
    } else if (flag == "--ca-file") {
      ca_file = argv[i + 1];
    } else if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--delay-ms") {
      delay_ms = std::atoi(argv[i + 1]);
    } else {
      return Usage();
    }
  }
  if (argc % 2 == 0 || dir.empty() || ca_file.empty()) return Usage();

  // Blocked before the server's thread starts, so that only sigwait below
  // receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  try {
    test_support::BackOffice office(ca_file, port);
    office.ServeDirectory(dir, std::chrono::milliseconds(delay_ms));
    std::printf("%d\n", office.port());
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "backoffice-fixture: %s\n", e.what());
    return 1;
  }
  return 0;
}
