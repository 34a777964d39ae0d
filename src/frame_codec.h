// Frame codec: the frame wire format without any I/O. A frame is an 8-byte header (total
// length, then type, both little-endian int32) followed by length - 8 payload bytes. Encoding
// builds the bytes that one send puts on the wire; decoding reads a frame through a caller's
// full-count reader, so the socket path and the fuzz target run the same code. The only shared
// state is the process-wide last-error word, written when a read fails or an error frame
// arrives; whichever thread receives writes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "quv/error.h"
#include "quv/network.h"

namespace quv::frame {

inline constexpr int kHeaderSize = QUV_FRAME_HEADER_SIZE;
inline constexpr int kPayloadCapacity = QUV_FRAME_PAYLOAD_SIZE;
inline constexpr int kMaxLength = QUV_FRAME_MAX_LENGTH;
// The readiness wait of every send and of every receive that does not block: 1 s and 50 us.
inline constexpr long long kFrameWaitUs = 1000050;

inline void store_last_error(std::int32_t code) {
  std::atomic_ref<std::int32_t>(__quv_error).store(code, std::memory_order_relaxed);
}

// Payload bytes that a received length field announces: none for 8 or less, -1 when the frame
// could not fit a payload buffer (a protocol violation, treated as a lost connection).
inline int announced_payload(std::int32_t length) {
  if (length <= kHeaderSize) return 0;
  if (length > kMaxLength) return -1;
  return length - kHeaderSize;
}

// Whether a frame of this length may be sent: a whole header and at most a full payload buffer.
inline bool sendable_length(std::int32_t length) {
  return length >= kHeaderSize && length <= kMaxLength;
}

// Writes the frame as it goes on the wire into out: header, then length - 8 payload bytes.
// Returns the length, or -1 (nothing written) when the length may not be sent or out is short.
inline int encode(const QuvFrame &frame, unsigned char *out, int capacity) {
  if (!sendable_length(frame.length) || capacity < frame.length) return -1;
  const int payload = frame.length - kHeaderSize;
  if (payload > 0 && !frame.data) return -1;
  put_le32(out, frame.length);
  put_le32(out + 4, frame.type);
  if (payload > 0) std::memcpy(out + kHeaderSize, frame.data, static_cast<std::size_t>(payload));
  return frame.length;
}

// What a reader returns for a read it gave up on purpose (a stop was asked for): no failure of
// the connection, so the last error stays as it was.
inline constexpr int kAbandoned = -2;

// Reads one frame into a frame whose payload buffer holds kPayloadCapacity bytes.
// read_exactly(buffer, count) moves exactly count bytes and returns count, kAbandoned when it
// gave up on purpose, or anything else on failure or close. Returns 8 plus the payload bytes
// read; -1 with the last error set to 1; or kAbandoned. An oversized length is refused after
// the header, before any payload is read, so the bytes behind the header stay unread.
template <typename ReadExactly>
int read_frame(ReadExactly &&read_exactly, QuvFrame &frame) {
  unsigned char field[4];
  const auto failed = [](int result) {
    if (result == kAbandoned) return kAbandoned;
    store_last_error(QUV_DATA_CONNECTION_LOST);
    return -1;
  };
  int result = read_exactly(field, 4);
  if (result != 4) return failed(result);
  frame.length = get_le32(field);
  result = read_exactly(field, 4);
  if (result != 4) return failed(result);
  frame.type = get_le32(field);
  const int payload = announced_payload(frame.length);
  if (payload < 0) return failed(-1);
  if (payload > 0 && (result = read_exactly(frame.data, payload)) != payload) return failed(result);
  if (frame.type == FRAME_ERROR) store_last_error(get_le32(frame.data));
  return kHeaderSize + payload;
}

}  // namespace quv::frame
