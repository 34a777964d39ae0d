// quv-registryd's connection handler against a client that sends anything: the input's first
// byte varies the sizes of the pieces it arrives in, the rest is what the client sends before
// it closes. The handler must return (a frame cut short by the close ends it at once, so a hang
// is the fuzzer's time-out), never read or write out of bounds, and close its socket.
#include <atomic>
#include <cstdint>
#include <cstdio>

#include "fuzz_connection.h"
#include "registryd/connection.h"
#include "registryd/output.h"
#include "support/loopback.h"

namespace {

// Short, so that a handler that waited for more than the close would show as a slow input.
constexpr int kIdleTimeoutMs = 200;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static quv::registryd::Output output;
  const std::atomic<bool> stop{false};
  FuzzConnection connection;
  connection.send_and_close(data + 1, size - 1, data[0]);
  quv::registryd::serve_connection(connection.local(), quv::test::loopback_address(9),
                                   kIdleTimeoutMs, stop, output);
  connection.release_local();
  return 0;
}
