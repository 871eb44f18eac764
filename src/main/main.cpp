#include <cstdio>
#include <string_view>

#include "main/detail/async_main.hpp"

namespace {

// Where the edge takes its settings from; it reads no arguments, so any argument gets this instead
// of a start in a directory that may hold other files.
constexpr const char* usage =
    "usage: quennet\n"
    "\n"
    "The edge node takes no arguments. Run it in the directory that holds its files:\n"
    "  logging.yaml  how it logs, read from the working directory first; required\n"
    "  config.toml   its configuration in the working directory, or the file EDGE_CONFIG_FILE names\n"
    "                (.toml, .json, .yaml, .yml, .ini or .json5); optional\n"
    "  EDGE_*        environment variables that replace the file's keys one by one, a double\n"
    "                underscore between a section and its key (EDGE_GRPC__TIMEOUT_SECS=5), and\n"
    "                EDGE_CLIENT_ID, EDGE_CLIENT_SECRET, EDGE_NODE_ID under these exact names\n"
    "It exits with status 1 when start-up fails and with 0 after SIGINT or SIGTERM.\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    for (int index = 1; index < argc; ++index) {
      const std::string_view argument = argv[index];
      if (argument != "--help" && argument != "-h") {
        std::fprintf(stderr, "quennet: unknown argument '%s'\n\n%s", argv[index], usage);
        return 2;
      }
    }
    std::fputs(usage, stdout);
    return 0;
  }
  return quennet::run_edge();
}
