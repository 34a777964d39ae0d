// A data line's dump over the records a peer sent it. The input gives the sizes of the pieces
// its stream arrives in (byte 0), the dump buffer's size (bytes 1 and 2, little-endian), the
// line's record shape (fuzz_record.h), and then frames: a type byte (three in four are data
// frames, the rest a frame of another type) and a payload length byte, then the payload. The
// frames go through a loopback connection to a running line, which takes in what decodes,
// keeps its records in strictly increasing finite time, and stops at the close. A dump into
// the chosen buffer must fit it or fail, and when it fits be the whole dump.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_connection.h"
#include "fuzz_record.h"
#include "quv/dataline.h"
#include "quv/error.h"
#include "quv/network.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Frame bytes from the input's frame descriptions; an incomplete last one is sent as it is.
std::vector<std::uint8_t> frames_from(const std::uint8_t *bytes, std::size_t size) {
  std::vector<std::uint8_t> stream;
  std::size_t at = 0;
  while (at + 2 <= size) {
    const std::uint8_t selector = bytes[at];
    const std::size_t length = std::min<std::size_t>(bytes[at + 1], size - at - 2);
    const std::int32_t type = selector % 4 != 3 ? FRAME_DATA : (selector >> 2) % 6;
    const std::int32_t total = QUV_FRAME_HEADER_SIZE + static_cast<std::int32_t>(length);
    for (std::int32_t field : {total, type})
      for (int shift = 0; shift < 32; shift += 8)
        stream.push_back(static_cast<std::uint8_t>(field >> shift));
    stream.insert(stream.end(), bytes + at + 2, bytes + at + 2 + length);
    at += 2 + length;
  }
  stream.insert(stream.end(), bytes + at, bytes + size);
  return stream;
}

// The line's records in order, its invariant checked; the line has stopped.
void check_order(QuvDataline *line) {
  std::lock_guard<std::mutex> hold(*static_cast<std::mutex *>(line->list_lock));
  double previous = -1.0;
  for (QuvNode *node = line->list; node; node = node->next_node) {
    const double time = static_cast<QuvData *>(node->data)->time;
    check(std::isfinite(time) && time > previous);
    previous = time;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *bytes, std::size_t size) {
  if (size < 3) return 0;
  const unsigned piece_seed = bytes[0];
  const int dump_size = bytes[1] | bytes[2] << 8;
  std::string types;
  int count = 0;
  std::size_t prefix = 0;
  if (!types_from_prefix(bytes + 3, size - 3, &types, &count, &prefix)) return 0;
  const std::vector<std::uint8_t> stream = frames_from(bytes + 3 + prefix, size - 3 - prefix);

  QuvDataline *line = new_dataline(count, types.c_str());
  check(line != nullptr);
  QuvData *record = new_data(count, types.c_str(), 1);
  FuzzConnection connection;
  init_get_last_error();
  check(init_dataline(line, connection.local()) == 1);
  connection.send_and_close(stream.data(), stream.size(), piece_seed);
  // No time covers +inf: the lookup returns when the close (or an error frame) stops the line,
  // which leaves a non-zero code; a line that did not stop would keep it to its 5 s time-out.
  // The bound is half of that, room for a sanitizer build on a loaded machine.
  const auto asked = std::chrono::steady_clock::now();
  check(get_data_at_time(line, INFINITY, 5000, record) == 0);
  check(std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(2500));
  check(get_last_error() != 0);
  check_order(line);

  std::string whole(1 << 16, '\0');
  int length = -1;
  while ((length = format_dataline(whole.data(), static_cast<int>(whole.size()) - 1, line)) == -1)
    whole.resize(whole.size() * 2);
  check(length == static_cast<int>(std::strlen(whole.c_str())));
  std::vector<char> chosen(static_cast<std::size_t>(dump_size) + 1);
  const int fitted = format_dataline(chosen.data(), dump_size, line);
  // A dump that does not fit leaves a whole beginning of the text, ended, in the buffer.
  const std::size_t kept = std::strlen(chosen.data());
  check(kept <= static_cast<std::size_t>(dump_size) && whole.compare(0, kept, chosen.data()) == 0);
  check(fitted == -1 ? length > dump_size : fitted == length);
  free_dataline(line);
  free_data(record, 1);
  return 0;
}
