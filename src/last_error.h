// The receive path's one writer of the process-wide last-error code: the receives, a data
// line's receiver thread and check_error_frame decide what a frame or a failed read means and
// store it here; the wire module below them only reports. One whole word through
// std::atomic_ref, from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "quv/error.h"

namespace quv {

inline void store_last_error(std::int32_t code) {
  std::atomic_ref<std::int32_t>(__quv_error).store(code, std::memory_order_relaxed);
}

}  // namespace quv
