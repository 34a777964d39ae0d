// Frame decoding from a connection's buffer. Between two reads every whole frame is taken
// out, so when bytes are committed the buffer holds at most the start of one frame: the frame
// behind a popped one therefore began in the last read, which dates it.
#include "wire/frame_buffer.h"

#include <cstring>

namespace quv::wire {

BurstFrameBuffer::Room BurstFrameBuffer::room() {
  if (begin_ > 0 && kCapacity - end_ < kMaxLength) {
    std::memmove(bytes_, bytes_ + begin_, static_cast<std::size_t>(available()));
    end_ -= begin_;
    begin_ = 0;
  }
  return Room{bytes_ + end_, kCapacity - end_};
}

void BurstFrameBuffer::commit(int count, Clock::time_point now) {
  if (count <= 0) return;
  if (available() == 0) {
    begin_ = end_ = 0;
    front_since_ = now;
  }
  end_ += count;
  last_commit_ = now;
}

int BurstFrameBuffer::front_length() const {
  return kHeaderSize + announced_payload(get_le32(bytes_ + begin_));
}

BurstFrameBuffer::Front BurstFrameBuffer::front(Frame *out) const {
  if (available() < kHeaderSize) return Front::none;
  const std::int32_t length = get_le32(bytes_ + begin_);
  if (announced_payload(length) < 0) return Front::oversized;
  const int whole = front_length();
  if (available() < whole) return Front::none;
  out->length = length;
  out->type = get_le32(bytes_ + begin_ + 4);
  out->payload = bytes_ + begin_ + kHeaderSize;
  out->payload_length = whole - kHeaderSize;
  return Front::frame;
}

void BurstFrameBuffer::pop() {
  begin_ += front_length();
  if (begin_ >= end_) {
    begin_ = end_ = 0;
  } else {
    front_since_ = last_commit_;
  }
}

void BurstFrameBuffer::clear() { begin_ = end_ = 0; }

}  // namespace quv::wire
