#include "platform/log/logger.hpp"

int main() {
  platform::log::Log("catalog-import: the HTTP server is not built yet");
  return 1;
}
