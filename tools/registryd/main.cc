// quv-registryd: the registration daemon. main parses the options, installs the stop
// request handler (which only sets stop_requested, from a signal handler or a console
// thread), and runs the server on the main thread until a stop is requested.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "registryd/options.h"
#include "registryd/output.h"
#include "registryd/server.h"

namespace {

std::atomic<bool> stop_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void request_stop() { stop_requested.store(true, std::memory_order_relaxed); }

int run(int argc, char **argv) {
  using namespace quv::registryd;
  Options options;
  std::string error;
  if (!parse_options(argc, argv, &options, &error)) {
    std::fprintf(stderr, "quv-registryd: %s\nTry 'quv-registryd --help' for more information.\n",
                 error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (quv::platform::start_sockets() != 0) {
    std::fprintf(stderr, "quv-registryd: cannot start the socket layer\n");
    return 1;
  }
  quv::platform::on_stop_request(request_stop);
  int status = 0;
  {
    Output output;
    Server server(options, output);
    if (server.open(&error)) {
      output.listening(server.bound_address());
      server.run(stop_requested);
    } else {
      std::fprintf(stderr, "quv-registryd: %s\n", error.c_str());
      status = 1;
    }
  }
  quv::platform::stop_sockets();
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &failure) {
    std::fprintf(stderr, "quv-registryd: %s\n", failure.what());
    return 1;
  }
}
