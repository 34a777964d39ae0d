// Frame assembly from untrusted bytes: the input is a byte stream taken frame after frame, in
// pieces whose sizes the input's first byte varies, as a socket would deliver it. The
// assembler must never ask for more than the frame misses, must stay inside its buffer, must
// refuse an oversized header before any payload, and a whole frame must encode back to the
// very bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quv/network.h"
#include "wire/byte_order.h"
#include "wire/frame_codec.h"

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
  std::size_t at = 0;
  wire::ExactFrameAssembler frame;
  const auto now = wire::Clock::now();
  unsigned turn = 0;
  while (at < size) {
    const std::size_t start = at;
    wire::ExactFrameAssembler::Progress progress = wire::ExactFrameAssembler::Progress::incomplete;
    while (at < size && progress == wire::ExactFrameAssembler::Progress::incomplete) {
      const int missing = frame.missing();
      check(missing > 0 && missing <= QUV_FRAME_MAX_LENGTH);
      // Pieces of 1 to 16 bytes, never more than the frame misses or the input holds.
      std::size_t piece = 1 + (piece_seed + 7 * turn++) % 16;
      piece = std::min<std::size_t>({piece, static_cast<std::size_t>(missing), size - at});
      std::memcpy(frame.next(), data + at, piece);
      at += piece;
      progress = frame.advance(static_cast<int>(piece), now);
    }
    if (progress == wire::ExactFrameAssembler::Progress::oversized) {
      // Refused right after its header: nothing of the payload was asked for.
      check(at == start + 8 && quv::get_le32(data + start) > QUV_FRAME_MAX_LENGTH);
      break;
    }
    if (progress != wire::ExactFrameAssembler::Progress::complete) break;  // cut short
    const int length = 8 + frame.payload_length();
    check(at == start + static_cast<std::size_t>(length));
    check(frame.length() == quv::get_le32(data + start));
    check(frame.type() == quv::get_le32(data + start + 4));
    check(wire::announced_payload(frame.length()) == frame.payload_length());
    if (frame.type() == FRAME_ERROR) {
      unsigned char field[4] = {};
      std::memcpy(field, data + start + 8, static_cast<std::size_t>(std::min(4, length - 8)));
      check(wire::error_code(frame.payload(), frame.payload_length()) == quv::get_le32(field));
    }
    // A well-formed frame encodes back to its own bytes; a short length field does not encode.
    unsigned char payload[QUV_FRAME_PAYLOAD_SIZE] = {};
    std::memcpy(payload, frame.payload(), static_cast<std::size_t>(frame.payload_length()));
    const QuvFrame decoded{frame.length(), frame.type(), payload};
    unsigned char bytes[QUV_FRAME_MAX_LENGTH];
    const int encoded = wire::encode(decoded, bytes, sizeof(bytes));
    if (frame.length() >= 8) {
      check(encoded == length &&
            std::memcmp(bytes, data + start, static_cast<std::size_t>(length)) == 0);
    } else {
      check(encoded == -1 && length == 8);
    }
    frame.reset();
  }
  return 0;
}
