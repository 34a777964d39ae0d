// Frame codec: the frame wire format without any I/O. A frame is an 8-byte header (total
// length, then type, both little-endian int32) followed by length - 8 payload bytes, at most
// 256. Encoding builds the bytes that one send puts on the wire; the assembler takes the
// bytes of one frame as they arrive, in pieces of any size, and says when it is whole. Nothing
// here keeps process-wide state: what a frame means for the last-error code is decided by
// the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "quv/network.h"
#include "wire/byte_order.h"

namespace quv::wire {

using Clock = std::chrono::steady_clock;

inline constexpr int kHeaderSize = QUV_FRAME_HEADER_SIZE;
inline constexpr int kPayloadCapacity = QUV_FRAME_PAYLOAD_SIZE;
inline constexpr int kMaxLength = QUV_FRAME_MAX_LENGTH;
// The readiness wait of every send and of every receive that does not block: 1 s and 50 us.
inline constexpr long long kFrameWaitUs = 1000050;
// A frame not whole within this time of its first byte has lost the connection, whatever the
// pace of its bytes: a begun frame never holds a reader or a writer for longer.
inline constexpr std::chrono::milliseconds kFrameTimeLimit{5000};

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

// Writes the 8-byte header: total length, then type.
inline void put_header(unsigned char *out, std::int32_t length, std::int32_t type) {
  put_le32(out, length);
  put_le32(out + 4, type);
}

// Writes the frame as it goes on the wire into out: header, then length - 8 payload bytes.
// Returns the length, or -1 (nothing written) when the length may not be sent or out is short.
inline int encode(const QuvFrame &frame, unsigned char *out, int capacity) {
  if (!sendable_length(frame.length) || capacity < frame.length) return -1;
  const int payload = frame.length - kHeaderSize;
  if (payload > 0 && !frame.data) return -1;
  put_header(out, frame.length, frame.type);
  if (payload > 0) std::memcpy(out + kHeaderSize, frame.data, static_cast<std::size_t>(payload));
  return frame.length;
}

// Builds a frame of the given type and payload into out (kMaxLength bytes); its length.
inline int encode(std::int32_t type, const void *payload, int payload_length, unsigned char *out) {
  if (payload_length < 0 || payload_length > kPayloadCapacity) return -1;
  put_header(out, kHeaderSize + payload_length, type);
  if (payload_length > 0)
    std::memcpy(out + kHeaderSize, payload, static_cast<std::size_t>(payload_length));
  return kHeaderSize + payload_length;
}

// The int32 that an error or a control frame carries: the first four payload bytes, 0 for
// each byte the frame does not have, so a short frame never carries bytes of an earlier one.
inline std::int32_t int32_payload(const unsigned char *payload, int payload_length) {
  unsigned char field[4] = {};
  if (payload_length > 0)
    std::memcpy(field, payload, static_cast<std::size_t>(payload_length < 4 ? payload_length : 4));
  return get_le32(field);
}

inline std::int32_t error_code(const unsigned char *payload, int payload_length) {
  return int32_payload(payload, payload_length);
}

// One frame as it arrives, and exactly that frame. Whoever reads the connection feeds it the
// bytes that missing() asks for, never more, so a connection is never read past the frame in
// progress: whatever reads the connection next, a raw receive included, finds the next frame's
// first byte. A reader that leaves mid-frame leaves the bytes here for the next one.
class ExactFrameAssembler {
 public:
  enum class Progress { incomplete, complete, oversized };

  bool begun() const { return have_ > 0; }
  bool has_header() const { return have_ >= kHeaderSize; }
  // Bytes of the current frame still to come (the rest of the header first).
  int missing() const { return (have_ < kHeaderSize ? kHeaderSize : frame_length()) - have_; }
  unsigned char *next() { return bytes_ + have_; }

  // Takes count bytes just written at next(). A header whose length cannot fit a payload
  // buffer is oversized: its payload is never read.
  Progress advance(int count, Clock::time_point now) {
    if (have_ == 0) began_ = now;
    have_ += count;
    if (have_ < kHeaderSize) return Progress::incomplete;
    if (have_ == kHeaderSize && announced_payload(length()) < 0) return Progress::oversized;
    return have_ == frame_length() ? Progress::complete : Progress::incomplete;
  }

  // The header fields; valid once the header is complete.
  std::int32_t length() const { return get_le32(bytes_); }
  std::int32_t type() const { return get_le32(bytes_ + 4); }
  const unsigned char *payload() const { return bytes_ + kHeaderSize; }
  int payload_length() const { return have_ - kHeaderSize; }
  // The end of the begun frame's time: kFrameTimeLimit after its first byte came in, also
  // when readers take turns on it.
  Clock::time_point expires() const { return began_ + kFrameTimeLimit; }

  // Starts the next frame.
  void reset() { have_ = 0; }

 private:
  int frame_length() const { return kHeaderSize + announced_payload(length()); }

  // Not cleared: only the have_ bytes received are ever read, so a frame costs no fill.
  unsigned char bytes_[kMaxLength];
  int have_ = 0;
  Clock::time_point began_{};
};

}  // namespace quv::wire
