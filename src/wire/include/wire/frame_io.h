// Bounded frame transfers on a connected socket: the one reader and the one writer of frames
// that the library, its data lines and quv-registryd use. Every wait has a bound: the caller's
// deadline before a frame begins, and kFrameTimeLimit from the first byte of a begun frame to
// its last, whatever the pace of the bytes in between. A frame lost on the way (closed,
// failed, out of time or oversized) shuts the connection down without closing it, so that
// later reads fail instead of parsing the rest of it as a new frame. Neither touches the
// last-error code: the caller decides what a result means.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "wire/frame_codec.h"

namespace quv::wire {

// A test that a wait may end on: a flag set from another thread or a signal handler.
struct StopCheck {
  bool (*test)(const void *context) = nullptr;
  const void *context = nullptr;
  bool operator()() const { return test && test(context); }
};

enum class ReadStatus {
  frame,    // a whole frame is in the assembler
  idle,     // the deadline passed before a frame began
  pending,  // keep_partial: the deadline passed inside a begun frame, kept in the assembler
  lost,     // closed, failed, out of time or oversized: the connection is shut down
  refused,  // header_ok turned the header down; its payload is unread
  stopped,  // the stop check held (a begun frame stays in the assembler)
  woken     // the waker was signalled (a begun frame stays in the assembler)
};

struct ReadLimits {
  // The bound of the wait for a frame to begin; with keep_partial, of every wait.
  Clock::time_point deadline = Clock::time_point::max();
  bool keep_partial = false;
  // Waits are cut into slices of at most this many microseconds (negative: none), and the
  // stop check runs between them.
  long long slice_us = -1;
  StopCheck stop;
  const platform::Waker *waker = nullptr;
  // Waits before the first read of a frame that has not begun, where the caller expects it
  // not to be there yet: a read that would only find nothing is one system call saved.
  bool wait_first = false;
  // Judges a complete header before any payload is read.
  bool (*header_ok)(std::int32_t length, std::int32_t type) = nullptr;
};

// Reads the rest of the frame in the assembler (a new one when it is empty). Bytes already
// waiting are read without a wait; each receive asks only for what the frame still misses.
ReadStatus read_frame(int sockfd, ExactFrameAssembler &frame, const ReadLimits &limits);

enum class WriteStatus {
  sent,       // every byte went out
  not_ready,  // nothing could be sent before the deadline
  lost,       // failed or out of time after the first byte: the connection is shut down
  stopped     // the stop check held before the first byte
};

struct WriteLimits {
  Clock::time_point deadline = Clock::time_point::max();  // for the first byte
  long long slice_us = -1;
  StopCheck stop;
};

// Sends count bytes: first straight away, waiting for room only when the socket takes no more.
WriteStatus write_frame(int sockfd, const unsigned char *bytes, int count,
                        const WriteLimits &limits);

// The deadline that lies microseconds from now.
inline Clock::time_point after_us(long long microseconds) {
  return Clock::now() + std::chrono::microseconds(microseconds);
}

}  // namespace quv::wire
