// Typed data records: the value-type tables, the QuvData record with its arrays and value
// buffers, the data payload conversions (whose value block value_codec.cc copies), the one-line
// text form and the port file reader.
// The module keeps no state of its own: every operation works only on the record, buffer or
// file it is given, so any thread may call it. A record is used by one thread at a time; the
// records a data line holds are reached only under that data line's lock.
//
// Value storage is the byte image of the value in little-endian order, which is the native
// layout on every target: storage is read and written through memcpy into typed locals, and
// the payload carries it as a plain byte copy after its two little-endian doubles.
//
// A value pointer may be null in a record made without value buffers. Every operation that
// would reach the storage of a value with a nonzero size through a null pointer skips
// (setters, copy) or refuses (getters give their fallback, conversions and text fail) instead.
#include "quv/data.h"

#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "value_codec.h"
#include "wire/byte_order.h"

static_assert(std::endian::native == std::endian::little,
              "value storage doubles as the little-endian payload image");
static_assert(sizeof(double) == 8 && sizeof(std::int32_t) == 4 && sizeof(std::int16_t) == 2);

namespace {

constexpr int kTypeCount = 11;
constexpr int kPayloadHeader = 16;  // time and validity, one binary64 each
constexpr std::size_t kMaxStringLength = QUV_STRING_SIZE - 1;

const char *const kvt_types_names[kTypeCount] = {"event",    "boolean", "char",     "integer",
                                                 "short",    "real",    "dreal",    "complex",
                                                 "dcomplex", "string",  "undefined"};

// Output formats by code; 7, 8 and 10 are never used (those values write nothing) and a
// string is copied bounded by its storage instead of going through "%s".
const char *const kvt_types_printf_format[16] = {
    "(e)%d", "(b)%d", "(c)%c", "(i)%d", "(s)%d", "(r)%lf", "(d)%.15lf", "%x", "%x", "%s", "%s"};

int type_code(std::string_view name) {
  for (int code = 0; code < KVT_UNDEFINED; ++code)
    if (name == kvt_types_names[code]) return code;
  return KVT_UNDEFINED;
}

int type_size(int type) { return quv::values::storage_size(type); }

// Whether every value with storage can be reached: the arrays exist and no value pointer of
// a nonzero-size type is null. A value of size 0 is never dereferenced.
bool values_reachable(const QuvData *data) { return quv::values::layout_of(*data).reachable; }

// The storage of the value at index, or null when the index is outside the record or the
// value has no reachable storage.
void *value_storage(const QuvData *data, int index) {
  if (!data || index < 0 || index >= data->count || !data->types || !data->values) return nullptr;
  return data->values[index];
}

void *typed_storage(const QuvData *data, int index, int type) {
  void *storage = value_storage(data, index);
  return storage && data->types[index] == type ? storage : nullptr;
}

// Writes the output text of one value into out, which has room bytes (at least 1), and ends
// it with a NUL. Returns the characters written, 0 (nothing written) for the types without
// storage, and -1 when the platform's output fails or the text and its NUL do not fit.
int write_value(char *out, std::size_t room, int type, const void *storage) {
  int written = -1;
  switch (type) {
    case KVT_EVENT:
    case KVT_INTEGER: {
      std::int32_t value;
      std::memcpy(&value, storage, sizeof value);
      written = std::snprintf(out, room, kvt_types_printf_format[type], static_cast<int>(value));
      break;
    }
    case KVT_BOOLEAN:
    case KVT_SHORT: {
      std::int16_t value;
      std::memcpy(&value, storage, sizeof value);
      written = std::snprintf(out, room, kvt_types_printf_format[type], static_cast<int>(value));
      break;
    }
    case KVT_CHAR: {
      unsigned char value;
      std::memcpy(&value, storage, sizeof value);
      written = std::snprintf(out, room, kvt_types_printf_format[type], static_cast<int>(value));
      break;
    }
    case KVT_REAL:
    case KVT_DREAL: {
      double value;
      std::memcpy(&value, storage, sizeof value);
      written = std::snprintf(out, room, kvt_types_printf_format[type], value);
      break;
    }
    case KVT_STRING: {
      // Bounded by the storage: a string set through set_value need not hold a NUL.
      const auto *text = static_cast<const char *>(storage);
      const void *nul = std::memchr(text, '\0', kMaxStringLength);
      std::size_t length = nul ? static_cast<const char *>(nul) - text : kMaxStringLength;
      if (length >= room) return -1;
      std::memcpy(out, text, length);
      out[length] = '\0';
      return static_cast<int>(length);
    }
    default:
      return 0;
  }
  if (written < 0 || static_cast<std::size_t>(written) >= room) return -1;
  return written;
}

// --- Number parsing --------------------------------------------------------------------
// The readers below work on a text [begin, end) where *end is a NUL, a blank or the closing
// bracket of a text line: no number contains these, so the strto* conversions stop inside
// the text, and skipping the leading white space ourselves keeps them from running on into
// the next piece of a line.

const char *skip_space(const char *text, const char *end) {
  while (text < end && std::isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

// Each parser returns where its number ended, or null when no number could be read.

// "%d": an out-of-range number is clamped to the int32 range instead of being undefined.
const char *parse_int32(const char *text, const char *end, std::int32_t *out) {
  text = skip_space(text, end);
  if (text == end) return nullptr;
  char *stop = nullptr;
  long long value = std::strtoll(text, &stop, 10);
  if (stop == text) return nullptr;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  *out = static_cast<std::int32_t>(value);
  return stop;
}

// "%u" with a sign accepted and negated modulo 2^64, as strtoull does; the caller keeps the
// low bits, so the result is the same on targets with a 32-bit and a 64-bit long.
const char *parse_unsigned(const char *text, const char *end, unsigned long long *out) {
  text = skip_space(text, end);
  if (text == end) return nullptr;
  char *stop = nullptr;
  unsigned long long value = std::strtoull(text, &stop, 10);
  if (stop == text) return nullptr;
  *out = value;
  return stop;
}

// "%lf": an overflowing exponent gives an infinity, as strtod defines.
const char *parse_double(const char *text, const char *end, double *out) {
  text = skip_space(text, end);
  if (text == end) return nullptr;
  char *stop = nullptr;
  double value = std::strtod(text, &stop);
  if (stop == text) return nullptr;
  *out = value;
  return stop;
}

// Reads one value of a type with storage from [text, end) by its input conversion. The
// storage is cleared first, so a text that does not parse leaves the value at zero.
int read_value(void *storage, int type, const char *text, const char *end) {
  int size = type_size(type);
  if (size == 0 || !storage) return 0;
  std::memset(storage, 0, static_cast<std::size_t>(size));
  switch (type) {
    case KVT_EVENT:
    case KVT_INTEGER: {
      std::int32_t value;
      if (parse_int32(text, end, &value)) std::memcpy(storage, &value, sizeof value);
      break;
    }
    case KVT_BOOLEAN:
    case KVT_SHORT: {
      unsigned long long value;
      if (parse_unsigned(text, end, &value)) {
        auto low_bits = static_cast<std::uint16_t>(value & 0xFFFFu);
        std::memcpy(storage, &low_bits, sizeof low_bits);
      }
      break;
    }
    case KVT_CHAR:
      // "%c" takes the first character whatever it is, white space included.
      if (text < end) std::memcpy(storage, text, 1);
      break;
    case KVT_REAL:
    case KVT_DREAL: {
      double value;
      if (parse_double(text, end, &value)) std::memcpy(storage, &value, sizeof value);
      break;
    }
    case KVT_STRING: {
      // "%255s": leading white space skipped, then at most 255 characters up to white space.
      const char *word = skip_space(text, end);
      std::size_t length = 0;
      while (word + length < end && length < kMaxStringLength &&
             !std::isspace(static_cast<unsigned char>(word[length])))
        ++length;
      std::memcpy(storage, word, length);
      break;
    }
  }
  return 1;
}

// The "%lf,%lf" of the bracket part [begin, end): a field is set only when its number reads,
// and the second is read only after the first and a comma right behind it.
void read_bracket_part(const char *begin, const char *end, QuvData *data) {
  if (begin >= end) return;
  double time;
  const char *stop = parse_double(begin, end, &time);
  if (!stop) return;
  data->time = time;
  if (stop >= end || *stop != ',') return;
  double validity;
  if (parse_double(stop + 1, end, &validity)) data->validity = validity;
}

void report_open_failure(const char *path) {
  int saved_errno = errno;
  static const char kFormat[] = "Can't open configuration file %s.";
  std::size_t size = sizeof kFormat + std::strlen(path);
  if (char *message = static_cast<char *>(std::malloc(size))) {
    std::snprintf(message, size, kFormat, path);
    errno = saved_errno;
    std::perror(message);  // "message: description\n" in one write
    std::free(message);
  } else {
    std::fprintf(stderr, "Can't open configuration file %s.: %s\n", path,
                 std::strerror(saved_errno));
  }
}

}  // namespace

extern "C" {

// --- Value types -----------------------------------------------------------------------

QUV_API int convert_string_to_kvt_types_enum(const char *name) {
  return name ? type_code(name) : KVT_UNDEFINED;
}

QUV_API const char *convert_kvt_types_enum_to_string(int type) {
  return type >= 0 && type < kTypeCount ? kvt_types_names[type] : nullptr;
}

QUV_API int sizeof_kvt_types(int type) { return type_size(type); }

QUV_API int format_kvt_type_value(char *buffer, int type, const void *value) {
  if (type_size(type) == 0 || !buffer || !value) return 0;
  // Room for the longest text, a dreal of the largest magnitude (329 characters).
  char text[512];
  int written = write_value(text, sizeof text, type, value);
  // An empty string writes its NUL alone.
  if (written >= 0) std::memcpy(buffer, text, static_cast<std::size_t>(written) + 1);
  return written;
}

QUV_API int read_kvt_type_value(void **value_slot, int type, const char *text) {
  if (type_size(type) == 0 || !value_slot || !*value_slot || !text) return 0;
  return read_value(*value_slot, type, text, text + std::strlen(text));
}

// --- Records ---------------------------------------------------------------------------

QUV_API QuvData *new_data(std::int32_t count, const char *type_list, int allocate_values) {
  if (count < 0) return nullptr;
  if (!type_list) type_list = "";
  auto *data = static_cast<QuvData *>(std::malloc(sizeof(QuvData)));
  if (!data) return nullptr;
  // calloc checks count * size for overflow; one slot keeps the arrays non-null at count 0.
  std::size_t slots = count > 0 ? static_cast<std::size_t>(count) : 1;
  *data = QuvData{count, static_cast<std::int32_t *>(std::calloc(slots, sizeof(std::int32_t))),
                  static_cast<void **>(std::calloc(slots, sizeof(void *))), 0.0, 0.0};
  if (!data->types || !data->values) {
    free_data(data, 0);
    return nullptr;
  }

  // One token per comma plus one, taken whole; only the first count have a place.
  std::size_t tokens = 0;
  for (const char *token = type_list;; ++tokens) {
    const char *comma = std::strchr(token, ',');
    std::string_view name(token,
                          comma ? static_cast<std::size_t>(comma - token) : std::strlen(token));
    if (tokens < static_cast<std::size_t>(count)) data->types[tokens] = type_code(name);
    if (!comma) {
      ++tokens;
      break;
    }
    token = comma + 1;
  }

  if (allocate_values && count > 0 && tokens == static_cast<std::size_t>(count)) {
    for (std::int32_t i = 0; i < count; ++i) {
      // A value without storage still gets a (one-byte) buffer, so its pointer is not null.
      int size = type_size(data->types[i]);
      data->values[i] = std::calloc(1, size > 0 ? static_cast<std::size_t>(size) : 1);
      if (!data->values[i]) {
        free_data(data, 1);
        return nullptr;
      }
    }
  }
  return data;
}

QUV_API void free_data(QuvData *data, int free_values) {
  if (!data) return;
  if (free_values && data->values)
    for (std::int32_t i = 0; i < data->count; ++i) std::free(data->values[i]);
  std::free(data->values);
  std::free(data->types);
  *data = QuvData{};
  std::free(data);
}

QUV_API void copy_data_value(QuvData *dst, const QuvData *src) {
  if (!dst || !src || dst->count <= 0) return;
  const quv::values::Layout layout = quv::values::copy_layout(*dst, *src);
  if (layout.reachable) quv::values::copy(*dst, *src, layout);
}

QUV_API void set_value(QuvData *data, int index, const void *src) {
  void *storage = value_storage(data, index);
  if (!storage || !src) return;
  std::memcpy(storage, src, static_cast<std::size_t>(type_size(data->types[index])));
}

QUV_API void get_value(void *dst, const QuvData *data, int index) {
  const void *storage = value_storage(data, index);
  if (!storage || !dst) return;
  std::memcpy(dst, storage, static_cast<std::size_t>(type_size(data->types[index])));
}

QUV_API void set_integer(QuvData *data, int index, std::int32_t value) {
  if (void *storage = typed_storage(data, index, KVT_INTEGER))
    std::memcpy(storage, &value, sizeof value);
}

QUV_API std::int32_t get_integer(const QuvData *data, int index) {
  std::int32_t value = 0;
  if (const void *storage = typed_storage(data, index, KVT_INTEGER))
    std::memcpy(&value, storage, sizeof value);
  return value;
}

QUV_API void set_dreal(QuvData *data, int index, double value) {
  if (void *storage = typed_storage(data, index, KVT_DREAL))
    std::memcpy(storage, &value, sizeof value);
}

QUV_API double get_dreal(const QuvData *data, int index) {
  double value = 0.0;
  if (const void *storage = typed_storage(data, index, KVT_DREAL))
    std::memcpy(&value, storage, sizeof value);
  return value;
}

QUV_API void set_boolean(QuvData *data, int index, std::int16_t value) {
  if (void *storage = typed_storage(data, index, KVT_BOOLEAN))
    std::memcpy(storage, &value, sizeof value);
}

QUV_API int get_boolean(const QuvData *data, int index) {
  // 1 for a missing record or index; 0 for another type or a value without storage.
  if (!data || index < 0 || index >= data->count) return 1;
  std::int16_t value = 0;
  if (const void *storage = typed_storage(data, index, KVT_BOOLEAN))
    std::memcpy(&value, storage, sizeof value);
  return value;
}

QUV_API void set_time(QuvData *data, double time) {
  if (data) data->time = time;
}

QUV_API double get_time(const QuvData *data) { return data ? data->time : 0.0; }

QUV_API void set_validity(QuvData *data, double validity) {
  if (data) data->validity = validity;
}

QUV_API double get_validity(const QuvData *data) { return data ? data->validity : 0.0; }

// --- Data payload ----------------------------------------------------------------------

QUV_API int convert_values_to_buffer(const QuvData *data, void *buffer, int size) {
  if (!data || !buffer || size <= 0) return -1;
  const quv::values::Layout layout = quv::values::layout_of(*data);
  const long long length = kPayloadHeader + layout.bytes;
  if (!layout.reachable || length > size) return -1;

  auto *out = static_cast<unsigned char *>(buffer);
  quv::put_le_double(out, data->time);
  quv::put_le_double(out + 8, data->validity);
  quv::values::pack(*data, layout, out + kPayloadHeader);
  return static_cast<int>(length);
}

QUV_API int convert_buffer_to_values(const void *buffer, int length, QuvData *data) {
  if (!data || !buffer || length < kPayloadHeader) return -1;
  const quv::values::Layout layout = quv::values::layout_of(*data);
  if (!layout.reachable) return -1;
  const auto *in = static_cast<const unsigned char *>(buffer);
  data->time = quv::get_le_double(in);
  data->validity = quv::get_le_double(in + 8);
  if (!quv::values::unpack(in + kPayloadHeader, length - kPayloadHeader, *data, layout)) return -1;
  return static_cast<int>(kPayloadHeader + layout.bytes);
}

// --- Text form -------------------------------------------------------------------------

QUV_API int format_data(char *buffer, int length, const QuvData *data) {
  if (!buffer || !data || length <= 0 || !values_reachable(data)) return -1;
  auto room = static_cast<std::size_t>(length);
  std::memset(buffer, 0, room);
  int written = std::snprintf(buffer, room, "[%.15lf, %.15lf]", data->time, data->validity);
  if (written < 0 || static_cast<std::size_t>(written) >= room) return -1;
  auto position = static_cast<std::size_t>(written);
  for (std::int32_t i = 0; i < data->count; ++i) {
    // The blank and at least the terminating NUL must fit.
    if (position + 2 > room) return -1;
    buffer[position++] = ' ';
    int value_length =
        write_value(buffer + position, room - position, data->types[i], data->values[i]);
    if (value_length < 0) return -1;
    if (value_length == 0) buffer[position] = '\0';
    position += static_cast<std::size_t>(value_length);
  }
  return static_cast<int>(position);
}

QUV_API int read_data(const char *text, int /*length*/, QuvData *data) {
  if (!text || !data || !values_reachable(data)) return 0;
  const char *bracket = std::strchr(text, ']');
  if (!bracket) return 0;
  // The first character is skipped whatever it is, and so is the one after the bracket.
  read_bracket_part(text + 1, bracket, data);
  const char *token = bracket + 1;
  if (*token) ++token;

  // Tokens are cut at every blank; the text after the last blank is the last token.
  for (std::int32_t index = 0;; ++index) {
    const char *end = token;
    while (*end && *end != ' ') ++end;
    if (index >= data->count) return 0;
    if (!read_value(data->values[index], data->types[index], token, end)) return 0;
    if (!*end) return 1;
    token = end + 1;
  }
}

// --- Port configuration file -----------------------------------------------------------

QUV_API int load_configuration(const char *path, std::int32_t *in_number, char *in_types,
                               std::int32_t *out_number, char *out_types) {
  if (!path || !in_number || !in_types || !out_number || !out_types) return 0;
  // Read-only: the file is never written, so a read-only file must be accepted.
  std::FILE *file = std::fopen(path, "r");
  if (!file) {
    report_open_failure(path);
    return 0;
  }
  // A directory opens for reading on POSIX systems and fails its first read: that is a file
  // that cannot be opened, reported with the read's reason.
  const int first = std::fgetc(file);
  if (first == EOF && std::ferror(file)) {
    report_open_failure(path);
    std::fclose(file);
    return 0;
  }
  if (first != EOF) std::ungetc(first, file);

  bool in_types_found = false, out_types_found = false;
  bool in_number_found = false, out_number_found = false;
  // Pieces of at most 255 characters: a longer line is handled as several.
  char piece[256];
  while (std::fgets(piece, sizeof piece, file)) {
    if (piece[0] == ';') continue;
    char *equals = std::strchr(piece, '=');
    char *line_end = std::strchr(piece, '\n');
    if (!equals || !line_end) {
      std::fprintf(stderr, "Warning : Line '%s' is not correct.\n", piece);
      continue;
    }
    // A carriage return before the line feed belongs to the line end, also where the text
    // mode of the platform keeps it.
    if (line_end - 1 > equals && line_end[-1] == '\r') --line_end;
    *equals = '\0';
    *line_end = '\0';
    std::string_view key(piece);
    const char *value = equals + 1;

    if (key == "in.types") {
      std::strcpy(in_types, value);
      in_types_found = true;
    } else if (key == "out.types") {
      std::strcpy(out_types, value);
      out_types_found = true;
    } else if (key == "in.number") {
      std::int32_t number = 0;
      parse_int32(value, line_end, &number);
      *in_number = number;
      in_number_found = true;
    } else if (key == "out.number") {
      std::int32_t number = 0;
      parse_int32(value, line_end, &number);
      *out_number = number;
      out_number_found = true;
    }
  }
  std::fclose(file);
  return in_types_found && out_types_found && in_number_found && out_number_found ? 1 : 0;
}

}  // extern "C"
