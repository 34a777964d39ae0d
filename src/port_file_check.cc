// The port file checker: reads a port file by the same line rules as load_configuration and
// says, in one line, the first thing that keeps the file from being read whole and used
// as written: a line that is warned about or left out, a key that is not quite a key, a
// number that is not a count, a type name that does not exist, a count that does not match
// its type list, a key that is missing. check_type_list is the same check of one count and
// its list. It keeps no state, prints nothing and touches no
// last-error code, so any thread may call it.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "quv/data.h"

namespace {

// load_configuration reads pieces of at most 255 characters, the line feed included.
constexpr std::size_t kLongestLine = 254;
constexpr std::string_view kKeys[] = {"in.number", "in.types", "out.number", "out.types"};
constexpr std::size_t kKeyCount = sizeof kKeys / sizeof kKeys[0];

struct Line {
  int number;               // 1 for the file's first line
  std::string_view text;    // without its line end
  std::size_t read_length;  // as load_configuration reads it: a carriage return counted
  bool has_line_feed;
};

struct KeyLine {
  int line = 0;  // 0 while the key has not been found
  std::string_view value;
};

// The first problem found, as "PATH:LINE: reason" or "PATH: reason".
class Verdict {
 public:
  explicit Verdict(const char *path) : path_(path) {}
  bool failed() const { return !reason_.empty(); }
  const std::string &reason() const { return reason_; }

  // The implicit this is the first argument: the format is the third.
  void fail(int line, const char *format, ...) QUV_PRINTF_FORMAT(3, 4) {
    if (failed()) return;
    char text[512];
    std::va_list values;
    va_start(values, format);
    std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    reason_ = path_;
    if (line > 0) reason_ += ":" + std::to_string(line);
    reason_ += ": ";
    reason_ += text;
  }

 private:
  const char *path_;
  std::string reason_;
};

// Quoted text for a message, cut so that one reason stays one readable line.
std::string quoted(std::string_view text) {
  constexpr std::size_t kShown = 60;
  std::string out = "'";
  out += text.substr(0, kShown);
  if (text.size() > kShown) out += "...";
  return out + "'";
}

bool read_whole_file(const char *path, std::string *content, Verdict *verdict) {
  std::FILE *file = std::fopen(path, "rb");
  if (!file) {
    verdict->fail(0, "cannot be opened: %s", std::strerror(errno));
    return false;
  }
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content->append(buffer, got);
  const bool read_failed = std::ferror(file) != 0;
  const int saved_errno = errno;
  std::fclose(file);
  if (read_failed) verdict->fail(0, "cannot be read: %s", std::strerror(saved_errno));
  return !read_failed;
}

std::vector<Line> split_lines(std::string_view content) {
  std::vector<Line> lines;
  int number = 1;
  while (!content.empty()) {
    const std::size_t feed = content.find('\n');
    std::string_view text = content.substr(0, feed);
    const std::size_t read_length = text.size();
    const bool has_feed = feed != std::string_view::npos;
    // A carriage return before the line feed belongs to the line end.
    if (has_feed && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    lines.push_back({number++, text, read_length, has_feed});
    content = has_feed ? content.substr(feed + 1) : std::string_view();
  }
  return lines;
}

// The key a newcomer meant, when this one differs from it only by blanks or capitals.
const std::string_view *meant_key(std::string_view key) {
  std::string folded;
  for (char c : key)
    if (c != ' ' && c != '\t') folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (const std::string_view &known : kKeys)
    if (folded == known && key != known) return &known;
  return nullptr;
}

void check_line(const Line &line, KeyLine (&found)[kKeyCount], Verdict *verdict) {
  if (line.read_length > kLongestLine) {
    verdict->fail(line.number, "the line is longer than %d characters and is read in pieces",
                  static_cast<int>(kLongestLine));
    return;
  }
  if (line.text.find('\0') != std::string_view::npos) {
    verdict->fail(line.number, "the line holds a NUL byte");
    return;
  }
  if (!line.text.empty() && line.text.front() == ';') return;
  if (!line.has_line_feed) {
    verdict->fail(line.number, "the last line %s has no line feed, so it is not read",
                  quoted(line.text).c_str());
    return;
  }
  const std::size_t equals = line.text.find('=');
  if (equals == std::string_view::npos) {
    verdict->fail(line.number, "%s has no '=': each line is KEY=VALUE or a ';' comment",
                  line.text.empty() ? "the empty line" : quoted(line.text).c_str());
    return;
  }
  const std::string_view key = line.text.substr(0, equals);
  for (std::size_t i = 0; i < kKeyCount; ++i)
    if (key == kKeys[i]) found[i] = {line.number, line.text.substr(equals + 1)};
  if (const std::string_view *meant = meant_key(key))
    verdict->fail(line.number, "key %s is ignored: write '%.*s' exactly, without blanks",
                  quoted(key).c_str(), static_cast<int>(meant->size()), meant->data());
}

// A count: a whole, non-negative decimal number, blanks around it allowed.
bool read_count(std::string_view value, long long *count) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty() || value.size() > 9) return false;
  long long number = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + (c - '0');
  }
  *count = number;
  return true;
}

// The names of a type list, cut at every comma as new_data cuts them; an empty list has none.
std::vector<std::string_view> type_names(std::string_view list) {
  std::vector<std::string_view> names;
  if (list.empty()) return names;
  for (;;) {
    const std::size_t comma = list.find(',');
    names.push_back(list.substr(0, comma));
    if (comma == std::string_view::npos) return names;
    list.remove_prefix(comma + 1);
  }
}

std::string known_type_names() {
  std::string names;
  for (int code = KVT_EVENT; code < KVT_UNDEFINED; ++code) {
    if (!names.empty()) names += ", ";
    names += convert_kvt_types_enum_to_string(code);
  }
  return names;
}

// Why a type list does not fit its count, worded to follow the list's name; empty when it
// fits. A wrong name is the list's own fault, a wrong number of names is its count's too.
struct ListFault {
  bool wrong_name = false;
  std::string text;
};

ListFault type_list_fault(long long count, std::string_view list) {
  const std::vector<std::string_view> names = type_names(list);
  char text[512];
  for (std::string_view name : names) {
    const std::string whole(name);
    if (name == "undefined" || convert_string_to_kvt_types_enum(whole.c_str()) != KVT_UNDEFINED)
      continue;
    const bool blank = name.find_first_of(" \t") != std::string_view::npos;
    std::snprintf(text, sizeof text, "names %s, which is not a type%s (%s)", quoted(name).c_str(),
                  blank ? ": blanks belong to the name" : "", known_type_names().c_str());
    return {true, text};
  }
  if (static_cast<long long>(names.size()) == count) return {};
  std::snprintf(text, sizeof text, "names %zu type%s", names.size(), names.size() == 1 ? "" : "s");
  return {false, text};
}

// One direction: its count and its type list, which must name count known types.
void check_direction(std::string_view number_key, const KeyLine &number, std::string_view types_key,
                     const KeyLine &types, Verdict *verdict) {
  long long count = 0;
  if (!read_count(number.value, &count)) {
    verdict->fail(number.line, "%.*s value %s is not a count (a whole number, 0 or more)",
                  static_cast<int>(number_key.size()), number_key.data(),
                  quoted(number.value).c_str());
    return;
  }
  const ListFault fault = type_list_fault(count, types.value);
  if (fault.text.empty()) return;
  if (fault.wrong_name)
    verdict->fail(types.line, "%.*s %s", static_cast<int>(types_key.size()), types_key.data(),
                  fault.text.c_str());
  else
    verdict->fail(number.line, "%.*s=%lld but %.*s %s (line %d)",
                  static_cast<int>(number_key.size()), number_key.data(), count,
                  static_cast<int>(types_key.size()), types_key.data(), fault.text.c_str(),
                  types.line);
}

void check_content(std::string_view content, Verdict *verdict) {
  if (content.empty()) {
    verdict->fail(0,
                  "the file is empty: a port file holds in.number=, in.types=, "
                  "out.number= and out.types= lines");
    return;
  }
  KeyLine found[kKeyCount];
  for (const Line &line : split_lines(content)) {
    check_line(line, found, verdict);
    if (verdict->failed()) return;
  }
  for (std::size_t i = 0; i < kKeyCount; ++i)
    if (!found[i].line) {
      verdict->fail(0,
                    "no %.*s line (a port file holds in.number, in.types, out.number and "
                    "out.types)",
                    static_cast<int>(kKeys[i].size()), kKeys[i].data());
      return;
    }
  check_direction(kKeys[0], found[0], kKeys[1], found[1], verdict);
  check_direction(kKeys[2], found[2], kKeys[3], found[3], verdict);
}

void write_message(std::string_view text, char *message, int size) {
  if (!message || size <= 0) return;
  const std::size_t room = static_cast<std::size_t>(size) - 1;
  const std::size_t length = text.size() < room ? text.size() : room;
  std::memcpy(message, text.data(), length);
  message[length] = '\0';
}

}  // namespace

extern "C" QUV_API int check_configuration(const char *path, char *message, int size) {
  Verdict verdict(path ? path : "(null)");
  std::string content;
  if (!path)
    verdict.fail(0, "no file named");
  else if (read_whole_file(path, &content, &verdict))
    check_content(content, &verdict);
  write_message(verdict.reason(), message, size);
  return verdict.failed() ? 0 : 1;
}

extern "C" QUV_API int check_type_list(std::int32_t count, const char *type_list, char *message,
                                       int size) {
  const std::string fault = count < 0 ? "is for a negative count"
                                      : type_list_fault(count, type_list ? type_list : "").text;
  write_message(fault, message, size);
  return fault.empty() ? 1 : 0;
}
