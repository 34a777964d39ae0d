// See archive_writer.h.
#include "archive_writer.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <cstring>

namespace quv::test {
namespace {

// Hands libzip `zeros` zero bytes without holding them, for entries of gigabytes.
struct ZeroSource {
  std::uint64_t size, left;
};

zip_int64_t zero_source(void *state, void *data, zip_uint64_t length, zip_source_cmd_t command) {
  auto *zeros = static_cast<ZeroSource *>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      zeros->left = zeros->size;
      return 0;
    case ZIP_SOURCE_READ: {
      const zip_uint64_t count = std::min<zip_uint64_t>(length, zeros->left);
      std::memset(data, 0, count);
      zeros->left -= count;
      return static_cast<zip_int64_t>(count);
    }
    case ZIP_SOURCE_STAT: {
      auto *stat = static_cast<zip_stat_t *>(data);
      zip_stat_init(stat);
      stat->size = zeros->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete zeros;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return 0;
  }
}

}  // namespace

std::string write_archive(const std::string &path, const std::vector<Entry> &entries) {
  int code = 0;
  zip_t *archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!archive) return "cannot make " + path;
  for (const Entry &entry : entries) {
    zip_source_t *source =
        entry.zeros ? zip_source_function(archive, zero_source, new ZeroSource{entry.zeros, 0})
                    : zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) return zip_strerror(archive);
    const auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, 1);
    // The entry's Unix mode (a symbolic link's file type, 0120000, which Windows' headers
    // lack), whatever system writes the archive.
    if (entry.symbolic_link)
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       zip_uint32_t{0120000 | 0777} << 16);
  }
  if (zip_close(archive) != 0) return zip_strerror(archive);
  return "";
}

}  // namespace quv::test
