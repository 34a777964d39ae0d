// The text dump of a data line. The dump takes list_lock only to note the list's ends and a
// dump mark, and formats outside it: arrivals, lookups and purges go on meanwhile. Records
// that a purge takes off the list during a dump keep their links until every dump that could
// walk them has ended (dataline_list.cc), so any number of overlapping dumps never hold the
// purge off. A line never started has no lock and nobody else touching it.
#include <cstdio>
#include <cstring>

#include "dataline_state.h"
#include "quv/dataline.h"
#include "quv/network.h"

namespace quv::dataline {
namespace {

class TextBuilder {
 public:
  TextBuilder(char *buffer, int size) : buffer_(buffer), size_(size) {}
  // Appends the piece when the whole text still fits size characters, and keeps it ended.
  bool append(const char *piece, std::size_t length) {
    if (size_ < 0 || length_ + length > static_cast<std::size_t>(size_)) return false;
    std::memcpy(buffer_ + length_, piece, length);
    length_ += length;
    buffer_[length_] = '\0';
    return true;
  }
  bool append(const char *piece) { return append(piece, std::strlen(piece)); }
  int length() const { return static_cast<int>(length_); }

 private:
  char *buffer_;
  long long size_;
  std::size_t length_ = 0;
};

// Appends the record's text and its ",\n" as one piece: both fit or neither is written.
bool append_record(TextBuilder &text, const QuvData *record) {
  char scratch[QUV_FRAME_PAYLOAD_SIZE] = {};
  if (format_data(scratch, QUV_FRAME_PAYLOAD_SIZE - 1, record) == -1)
    return text.append("Can't format data,\n");
  char piece[QUV_FRAME_PAYLOAD_SIZE + 2];
  const std::size_t length = std::strlen(scratch);
  std::memcpy(piece, scratch, length);
  std::memcpy(piece + length, ",\n", 2);
  return text.append(piece, length + 2);
}

// The records from first up to last (the whole list when last is null).
bool append_records(TextBuilder &text, const QuvNode *first, const QuvNode *last) {
  bool fits = true;
  for (const QuvNode *node = first; fits && node; node = node == last ? nullptr : node->next_node)
    fits = append_record(text, static_cast<const QuvData *>(node->data));
  return fits;
}

}  // namespace

int format_line(char *buffer, int size, QuvDataline *line) {
  TextBuilder text(buffer, size);
  if (!line) return text.append("(null)") ? text.length() : -1;
  std::mutex *mutex = list_lock_of(line);
  LineState *state = state_of(line);
  char header[800];  // two fixed-notation doubles of at most 317 characters each
  bool fits = false;
  if (!mutex || !state) {
    std::snprintf(header, sizeof(header), "Dataline asked:%lf, added:%lf {\n", line->asked_time,
                  line->added_time);
    fits = text.append(header) && append_records(text, line->list, nullptr);
  } else {
    std::unique_lock<std::mutex> lock(*mutex);
    std::snprintf(header, sizeof(header), "Dataline asked:%lf, added:%lf {\n", line->asked_time,
                  line->added_time);
    const QuvNode *first = line->list;
    const QuvNode *last = state->tail;
    const std::uint64_t mark = begin_dump_locked(*state);
    if (mark == 0) {
      // No room to note the dump: it formats under the lock instead.
      fits = text.append(header) && append_records(text, first, last);
    } else {
      lock.unlock();
      fits = text.append(header) && append_records(text, first, last);
      lock.lock();
      Chain released = end_dump_locked(*state, mark);
      lock.unlock();
      release_chain(released);
    }
  }
  if (!fits) return -1;
  return text.append("} Dataline.") ? text.length() : -1;
}

}  // namespace quv::dataline
