// A connection's frame buffer fed untrusted bytes in pieces whose sizes the input's first byte
// varies, as bursts from a socket: it must stay inside its buffer, hand out frames that are
// the very bytes of the stream at their place, stop at an oversized header, and keep exactly
// the unfinished rest.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire/frame_buffer.h"

namespace {

namespace wire = quv::wire;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned piece_seed = data[0];
  ++data;
  --size;
  wire::BurstFrameBuffer buffer;
  const auto now = wire::Clock::now();
  std::size_t fed = 0;
  std::size_t taken = 0;  // stream bytes handed out as whole frames
  unsigned turn = 0;
  while (fed < size) {
    const wire::BurstFrameBuffer::Room room = buffer.room();
    check(room.size >= QUV_FRAME_MAX_LENGTH);
    std::size_t piece = 1 + (piece_seed * 31 + 97 * turn++) % 700;
    piece = std::min<std::size_t>({piece, size - fed, static_cast<std::size_t>(room.size)});
    std::memcpy(room.bytes, data + fed, piece);
    buffer.commit(static_cast<int>(piece), now);
    fed += piece;
    wire::BurstFrameBuffer::Frame frame;
    wire::BurstFrameBuffer::Front front;
    while ((front = buffer.front(&frame)) == wire::BurstFrameBuffer::Front::frame) {
      const int whole = 8 + frame.payload_length;
      check(frame.payload_length >= 0 && frame.payload_length <= QUV_FRAME_PAYLOAD_SIZE);
      check(taken + static_cast<std::size_t>(whole) <= fed);
      check(std::memcmp(frame.payload - 8, data + taken, static_cast<std::size_t>(whole)) == 0);
      taken += static_cast<std::size_t>(whole);
      buffer.pop();
    }
    if (front == wire::BurstFrameBuffer::Front::oversized) return 0;
    check(buffer.begun() == (taken < fed));
    check(fed - taken < static_cast<std::size_t>(QUV_FRAME_MAX_LENGTH));
  }
  return 0;
}
