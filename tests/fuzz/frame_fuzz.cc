// Frame reception from untrusted bytes: the input is a byte stream read frame after frame,
// cut into reads of varying sizes, as a socket would deliver it. Each frame decoded must stay
// inside its payload buffer, consume exactly its announced bytes, set the last error as the
// wire demands, and encode back to the very bytes it came from.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "frame_codec.h"
#include "quv/error.h"
#include "quv/network.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Delivers the input in full-count reads, as receive_buffer does on a socket.
class ByteStream {
 public:
  ByteStream(const std::uint8_t *data, std::size_t size) : data_(data), size_(size) {}
  int read(void *buffer, int count) {
    if (count < 0 || static_cast<std::size_t>(count) > size_ - at_) {
      at_ = size_;  // the peer closed before the field was whole
      return -1;
    }
    std::memcpy(buffer, data_ + at_, static_cast<std::size_t>(count));
    at_ += static_cast<std::size_t>(count);
    return count;
  }
  std::size_t at() const { return at_; }
  std::size_t left() const { return size_ - at_; }

 private:
  const std::uint8_t *data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // The payload buffer sits in a larger block guarded on both sides, so a write past its 256
  // bytes shows even without a sanitizer.
  constexpr std::uint8_t kGuard = 0xC3;
  std::vector<unsigned char> block(64 + QUV_FRAME_PAYLOAD_SIZE + 64, kGuard);
  QuvFrame frame{};
  frame.data = block.data() + 64;
  std::memset(frame.data, 0, QUV_FRAME_PAYLOAD_SIZE);

  ByteStream stream(data, size);
  while (stream.left() > 0) {
    const std::size_t start = stream.at();
    std::atomic_ref<std::int32_t>(__quv_error).store(-12345, std::memory_order_relaxed);
    const int result = quv::frame::read_frame(
        [&stream](void *buffer, int count) { return stream.read(buffer, count); }, frame);
    const std::int32_t error = std::atomic_ref<std::int32_t>(__quv_error).load();
    for (int i = 0; i < 64; ++i) check(block[i] == kGuard && block[block.size() - 1 - i] == kGuard);
    if (result == -1) {
      // Cut short, or a length no payload buffer holds: a lost connection, and nothing of the
      // payload consumed when the header was the fault.
      check(error == QUV_DATA_CONNECTION_LOST);
      const bool whole_header = size - start >= 8;
      if (whole_header && frame.length > QUV_FRAME_MAX_LENGTH) check(stream.at() == start + 8);
      break;
    }
    check(result >= 8 && result <= QUV_FRAME_MAX_LENGTH);
    check(stream.at() == start + static_cast<std::size_t>(result));
    check(frame.length == quv::get_le32(data + start));
    check(frame.type == quv::get_le32(data + start + 4));
    check(quv::frame::announced_payload(frame.length) == result - 8);
    check(error == (frame.type == FRAME_ERROR ? quv::get_le32(frame.data) : -12345));
    // A well-formed frame encodes back to its own bytes; a short length field does not encode.
    unsigned char wire[QUV_FRAME_MAX_LENGTH];
    const int encoded = quv::frame::encode(frame, wire, sizeof(wire));
    if (frame.length >= 8) {
      check(encoded == result);
      check(std::memcmp(wire, data + start, static_cast<std::size_t>(result)) == 0);
    } else {
      check(encoded == -1 && result == 8);
    }
  }
  return 0;
}
