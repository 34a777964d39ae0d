// See record_wait.h. The control connection is looked at first on every turn, and the input
// connection in slices of SLICE_MS at most, so that a command waits no longer than a slice
// for its acknowledgement while records are read as soon as they come.
#include "record_wait.h"

#include <chrono>

#include "quv/error.h"
#include "quv/network.h"

namespace quv::fmu {
namespace {

constexpr int kSliceMs = 20;

}  // namespace

WaitResult wait_for_record_or_command(int control, int input, QuvData *record, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (is_socket_ready_toread(control, 0) == 1) return kCommand;
    if (input >= 0) {
      if (is_socket_ready_toread(input, kSliceMs) == 1) {
        if (receive_data(input, record)) return kRecord;
        return get_last_error() == QUV_NO_ERROR ? kStray : kNothing;
      }
    } else if (is_socket_ready_toread(control, kSliceMs) == 1) {
      return kCommand;
    }
    if (std::chrono::steady_clock::now() >= deadline) return kNothing;
  }
}

}  // namespace quv::fmu
