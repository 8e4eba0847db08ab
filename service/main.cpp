// The root service's executable: writes the launchd property lists on request,
// otherwise runs the protected IPC server for the life of the process.

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "libzandorix/common/custom_client.hpp"
#include "libzandorix/platform/macos/plists.hpp"
#include "qem_common/logging/setup.hpp"
#include "qem_common/utf8.hpp"
#include "start_service.hpp"

namespace {

// Exit status when an argument is not UTF-8 text: the service does not start.
constexpr int kBadArgumentsStatus = 2;

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    if (!qem_common::is_valid_utf8(argv[i])) {
      std::fprintf(stderr, "Invalid command-line argument: not UTF-8 text\n");
      return kBadArgumentsStatus;
    }
    args.emplace_back(argv[i]);
  }

  if (args.size() >= 2 && args[1] == "--write-plists") {
    if (auto written = libzandorix::platform::macos::write_plists(); !written) {
      std::fprintf(stderr, "Failed to write plists: %s\n", written.error().message.c_str());
      return 1;
    }
    return 0;
  }

  // The one-shot hardware-codec check runs this executable with this argument; a
  // second full service (IPC server, updater, log rotation of the service's own
  // files) must never start from it.
  if (args.size() >= 2 && args[1] == "--check-hwcodec-config") return 0;

  // Runs before logging exists: what it would report is not recorded.
  libzandorix::common::load_custom_client();

  // The handle is released at once: logging stays in force for the process's life.
  (void)qem_common::setup_logging(false, "service");

  // A peer that goes away mid-reply must cost the write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  libzandorix::platform::macos::start_service();
  return 0;
}
