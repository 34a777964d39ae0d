// One connection's receive buffer and the frames decoded from it, without any I/O: a burst of
// bytes, taken in one receive, comes out as every whole frame it holds. Whoever
// reads the connection writes as many bytes as it got into room() and commits them; every whole
// frame is then taken from the front, one at a time, and the bytes of an unfinished frame stay
// for the next read. The buffer also remembers when the first byte of its front frame came,
// so that the reader can bound the whole frame, not each byte of it. Not thread-safe: the
// connection's one reader at a time owns it.
#pragma once

#include <cstdint>

#include "wire/frame_codec.h"

namespace quv::wire {

class BurstFrameBuffer {
 public:
  // Room for a burst of frames: a stream is read with one receive per burst.
  static constexpr int kCapacity = 16 * kMaxLength;

  enum class Front { none, frame, oversized };
  struct Frame {
    std::int32_t length = 0;
    std::int32_t type = 0;
    const unsigned char *payload = nullptr;
    int payload_length = 0;
  };

  // Where the next read writes, and how much it may write.
  struct Room {
    unsigned char *bytes;
    int size;
  };
  // Moves the unfinished rest to the front first, so there is always room for at least one
  // whole frame.
  Room room();
  // Takes count bytes just written into room(), received at `now`.
  void commit(int count, Clock::time_point now);

  // The front frame: `frame` when it is whole (described in *out), `oversized` when its
  // header announces more than a payload buffer holds (nothing can be parsed after it),
  // `none` while it is incomplete or the buffer is empty.
  Front front(Frame *out) const;
  // Drops the whole front frame that front() described.
  void pop();

  // Bytes of a frame that is not whole yet.
  bool begun() const { return end_ > begin_; }
  // When the first byte of the front frame arrived; meaningful while begun().
  Clock::time_point front_since() const { return front_since_; }
  // Dates the front frame's first byte at `now`: its reader chose not to read for a while (a
  // capacity hold), and that time is not the peer's.
  void redate_front(Clock::time_point now) {
    if (begun()) front_since_ = now;
  }
  void clear();

 private:
  int available() const { return end_ - begin_; }
  int front_length() const;

  unsigned char bytes_[kCapacity] = {};
  int begin_ = 0;
  int end_ = 0;
  Clock::time_point front_since_{};
  Clock::time_point last_commit_{};
};

}  // namespace quv::wire
