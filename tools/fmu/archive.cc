// See archive.h. The sizes the central directory declares are checked, summed, before the
// first byte is written; each entry is then read through libzip in pieces of 64 KiB and
// written with the C++ streams, counted against its declared size. Directories are made as
// the names need them, whether or not the archive lists them.
#include "archive.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "common/utf8_path.h"
#include "scratch_directory.h"

namespace quv::fmu {
namespace {

using tools::path_of;
using tools::text_of;

// A name that stays inside the directory: relative, and no ".." part.
bool is_safe_name(const std::filesystem::path &name) {
  // The root name is tested separately because a Windows name such as "C:x" is not absolute, yet
  // it would replace the directory when joined to it.
  if (name.empty() || name.is_absolute() || name.has_root_name()) return false;
  // Whole parts are compared, so "a..b" passes, while "a/../b" is refused even though it would end
  // up inside.
  for (const auto &part : name)
    if (part == "..") return false;
  return true;
}

// Whether the entry was stored as a symbolic link (Unix mode bits in its attributes, the
// file type's being S_IFLNK, which is the same on every Unix).
bool is_symbolic_link(zip_t *archive, zip_uint64_t index) {
  constexpr zip_uint32_t kFileType = 0170000;
  constexpr zip_uint32_t kSymbolicLink = 0120000;
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kFileType) == kSymbolicLink;
}

std::string bytes_text(std::uint64_t bytes) {
  return std::to_string(bytes) + " bytes (" + std::to_string(bytes >> 20) + " MiB)";
}

// Checks every entry's name and kind, and the sum of the declared sizes against the limit
// and the free space of the directory's file system.
bool check_entries(zip_t *archive, const std::string &directory, std::uint64_t max_unpacked,
                   std::string *error) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char *name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    if (!name || !is_safe_name(path_of(name))) {
      *error = std::string("the archive holds an entry that leads outside it: ") +
               (name ? name : "(no name)");
      return false;
    }
    if (is_symbolic_link(archive, index)) {
      *error =
          std::string("the archive holds a symbolic link, which an FMU has no use for: ") + name;
      return false;
    }
    zip_stat_t stat;
    if (zip_stat_index(archive, index, 0, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) {
      *error = std::string("the archive does not say how large ") + name + " is";
      return false;
    }
    total += stat.size;
    if (total < stat.size || total > max_unpacked) {
      *error = "the archive unpacks to more than " + bytes_text(max_unpacked) +
               ", the most that --max-unpacked allows";
      return false;
    }
  }
  std::error_code failed;
  const std::filesystem::space_info space = std::filesystem::space(path_of(directory), failed);
  if (!failed && total > space.available) {
    *error = "the archive unpacks to " + bytes_text(total) + ", but " + directory + " has only " +
             bytes_text(space.available) + " free";
    return false;
  }
  return true;
}

bool make_directories(const std::filesystem::path &target, std::string *error) {
  auto hold = hold_scratch_directory();
  std::error_code failed;
  std::filesystem::create_directories(target, failed);
  if (failed) *error = "cannot make " + text_of(target) + ": " + failed.message();
  return !failed;
}

bool extract_entry(zip_t *archive, zip_uint64_t index, const std::filesystem::path &directory,
                   std::string *error) {
  const std::string name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  const std::filesystem::path target = directory / path_of(name);
  if (name.back() == '/') return make_directories(target, error);
  if (!make_directories(target.parent_path(), error)) return false;
  zip_stat_t stat;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> entry(zip_fopen_index(archive, index, 0),
                                                           zip_fclose);
  if (zip_stat_index(archive, index, 0, &stat) != 0 || !entry) {
    *error = "cannot read " + name + " from the archive: " + zip_strerror(archive);
    return false;
  }
  std::ofstream out;
  {
    auto hold = hold_scratch_directory();
    out.open(target, std::ios::binary);
  }
  std::vector<char> buffer(65536);
  std::uint64_t written = 0;
  zip_int64_t got = 0;
  while (out && (got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0) {
    written += static_cast<std::uint64_t>(got);
    if (written > stat.size) {
      *error = name + " holds more than the " + bytes_text(stat.size) + " it declares";
      return false;
    }
    auto hold = hold_scratch_directory();
    out.write(buffer.data(), got);
  }
  if (got < 0) {
    *error = "cannot read " + name + " from the archive: " + zip_file_strerror(entry.get());
    return false;
  }
  if (!out) {
    *error = "cannot unpack " + name + " to " + text_of(target);
    return false;
  }
  return true;
}

// Unpacks every entry; `not_zip` is what the error says of a file that is no zip archive.
bool unpack_entries(const std::string &zip_path, const std::string &directory,
                    std::uint64_t max_unpacked, const char *not_zip, std::string *error) {
  // libzip's Windows form takes a path whose folder is missing for a read error: a missing
  // file is told as such on every platform, before libzip opens it.
  std::error_code failed;
  const bool missing = !std::filesystem::exists(path_of(zip_path), failed) && !failed;
  int code = missing ? ZIP_ER_NOENT : 0;
  std::unique_ptr<zip_t, void (*)(zip_t *)> archive(
      missing ? nullptr : zip_open(zip_path.c_str(), ZIP_RDONLY, &code), zip_discard);
  if (!archive) {
    zip_error_t reason;
    zip_error_init_with_code(&reason, code);
    *error = code == ZIP_ER_NOZIP ? std::string(not_zip)
                                  : std::string("cannot open it: ") + zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return false;
  }
  if (!check_entries(archive.get(), directory, max_unpacked, error)) return false;
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index)
    if (!extract_entry(archive.get(), static_cast<zip_uint64_t>(index), path_of(directory), error))
      return false;
  return true;
}

}  // namespace

bool unpack_zip(const std::string &zip_path, const std::string &directory,
                std::uint64_t max_unpacked, std::string *error) {
  return unpack_entries(zip_path, directory, max_unpacked, "the file is not a zip archive", error);
}

bool unpack_archive(const std::string &fmu_path, const std::string &directory,
                    std::uint64_t max_unpacked, std::string *error) {
  if (!unpack_entries(fmu_path, directory, max_unpacked,
                      "the file is not a zip archive (an FMU is one)", error))
    return false;
  if (!std::filesystem::is_regular_file(path_of(directory) / "modelDescription.xml")) {
    *error = "the archive has no modelDescription.xml at its top";
    return false;
  }
  return true;
}

}  // namespace quv::fmu
