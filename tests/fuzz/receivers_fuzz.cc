// The typed receivers against a peer that sends anything. The input chooses the sizes of the
// pieces its stream arrives in (byte 0), a sequence of one to eight receivers to call (byte 1
// gives the count, one byte each names the receiver), the record shape for the data
// receivers (fuzz_record.h), and the stream itself, after which the peer closes. Every call
// must return (the close ends a begun frame at once), keep inside the caller's buffers and
// report what it read consistently; afterwards the rest of the stream reads as at most one
// frame per 8 bytes, and then every receiver fails.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_connection.h"
#include "fuzz_record.h"
#include "quv/error.h"
#include "quv/network.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

enum Receiver { ack, control, simulation, data, data_blocking, frame, frame_blocking, kinds };

// Calls one receiver; whether it reported success.
bool call(int receiver, int sockfd, QuvData *record, QuvFrame *buffer) {
  switch (receiver) {
    case ack:
      return receive_ack(sockfd) == 1;
    case control: {
      int command = 0;
      return receive_control(sockfd, &command) == 1;
    }
    case simulation: {
      char text[QUV_FRAME_PAYLOAD_SIZE + 1];
      std::memset(text, 'z', sizeof(text));
      const bool received = receive_simulation(sockfd, text) == 1;
      if (received) check(std::memchr(text, '\0', QUV_FRAME_PAYLOAD_SIZE) != nullptr);
      check(text[QUV_FRAME_PAYLOAD_SIZE] == 'z');
      return received;
    }
    case data:
      return receive_data(sockfd, record) == 1;
    case data_blocking:
      return receive_data_blocking(sockfd, record) == 1;
    case frame:
    case frame_blocking: {
      const int length = receiver == frame ? receive_frame(sockfd, buffer)
                                           : receive_frame_blocking(sockfd, buffer);
      if (length == -1) return false;
      check(length >= QUV_FRAME_HEADER_SIZE && length <= QUV_FRAME_MAX_LENGTH);
      if (buffer->length >= QUV_FRAME_HEADER_SIZE) check(buffer->length == length);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  if (size < 2) return 0;
  const unsigned piece_seed = bytes[0];
  const std::size_t calls = 1 + bytes[1] % 8;
  if (size < 2 + calls) return 0;
  const std::uint8_t *choices = bytes + 2;
  std::size_t prefix = 0;
  QuvData *record = record_from_prefix(bytes + 2 + calls, size - 2 - calls, &prefix);
  if (!record) return 0;
  const std::size_t stream_at = 2 + calls + prefix;
  const std::size_t stream_size = size - stream_at;

  QuvFrame *buffer = new_frame();
  check(buffer != nullptr);
  FuzzConnection connection;
  connection.send_and_close(bytes + stream_at, stream_size, piece_seed);
  for (std::size_t i = 0; i < calls; ++i) {
    init_get_last_error();
    call(choices[i] % kinds, connection.local(), record, buffer);
  }
  std::size_t frames = 0;
  while (receive_frame(connection.local(), buffer) != -1) {
    ++frames;
    check(frames <= stream_size / QUV_FRAME_HEADER_SIZE);
  }
  for (int receiver = 0; receiver < kinds; ++receiver)
    check(!call(receiver, connection.local(), record, buffer));
  free_frame(buffer);
  free_data(record, 1);
  return 0;
}
