// quv-registryd: the registration daemon. main parses the options, installs the stop
// request handler (which only sets stop_requested, from a signal handler or a console
// thread), and runs the server on the main thread until a stop is requested. At the end it
// reports the output lines that were dropped, and ends the process at once when the output's
// writer is stuck in a write.
#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "common/version_text.h"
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
  if (options.version) {
    std::fputs(quv::tools::version_text("quv-registryd").c_str(), stdout);
    return 0;
  }
  if (quv::platform::start_sockets() != 0) {
    std::fprintf(stderr, "quv-registryd: cannot start the socket layer\n");
    return 1;
  }
  quv::platform::on_stop_request(request_stop);
  int status = 0;
  Output::Ending output_end;
  {
    Output output;
    Server server(options, output);
    if (server.open(&error)) {
      if (server.connection_bound() < options.max_connections)
        std::fprintf(stderr,
                     "quv-registryd: serving at most %d connections at once: the descriptor "
                     "limit is %d\n",
                     server.connection_bound(), server.descriptor_limit());
      output.listening(server.bound_address());
      server.run(stop_requested);
    } else {
      std::fprintf(stderr, "quv-registryd: %s\n", error.c_str());
      status = 1;
    }
    output_end = output.finish();
  }
  if (output_end.dropped > 0)
    std::fprintf(stderr, "quv-registryd: %llu output lines dropped\n", output_end.dropped);
  quv::platform::stop_sockets();
  // A normal exit would flush standard output, and wait for the lock the stuck writer holds.
  if (output_end.writer_stuck) quv::platform::end_process_now(status);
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
