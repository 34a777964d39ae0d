// See archive.h. Entries are read whole through libzip and written with the C++ streams;
// directories are made as the names need them, whether or not the archive lists them.
#include "archive.h"

#include <zip.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace quv::fmu {
namespace {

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

bool extract_entry(zip_t *archive, zip_uint64_t index, const std::filesystem::path &directory,
                   std::string *error) {
  const char *name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!name || !is_safe_name(name)) {
    *error = std::string("the archive holds an entry that leads outside it: ") +
             (name ? name : "(no name)");
    return false;
  }
  std::filesystem::path target = directory / name;
  std::error_code failed;
  // A trailing slash marks a directory entry. The name has a last character here, since
  // is_safe_name refuses an empty one.
  if (std::string(name).back() == '/') {
    std::filesystem::create_directories(target, failed);
    if (failed) *error = "cannot make " + target.string() + ": " + failed.message();
    return !failed;
  }
  std::filesystem::create_directories(target.parent_path(), failed);
  zip_stat_t stat;
  std::unique_ptr<zip_file_t, int (*)(zip_file_t *)> entry(zip_fopen_index(archive, index, 0),
                                                           zip_fclose);
  if (failed || zip_stat_index(archive, index, 0, &stat) != 0 || !entry) {
    *error = std::string("cannot read ") + name + " from the archive: " + zip_strerror(archive);
    return false;
  }
  std::ofstream out(target, std::ios::binary);
  std::vector<char> buffer(65536);
  zip_int64_t got;
  // zip_fread gives 0 at the end of the entry and a negative value on failure. If the file did not
  // open, got is never set, so the check below must test out first.
  while (out && (got = zip_fread(entry.get(), buffer.data(), buffer.size())) > 0)
    out.write(buffer.data(), got);
  if (!out || got < 0) {
    *error = std::string("cannot unpack ") + name + " to " + target.string();
    return false;
  }
  return true;
}

}  // namespace

bool unpack_archive(const std::string &fmu_path, const std::string &directory, std::string *error) {
  int code = 0;
  std::unique_ptr<zip_t, void (*)(zip_t *)> archive(zip_open(fmu_path.c_str(), ZIP_RDONLY, &code),
                                                    zip_discard);
  if (!archive) {
    // The message text belongs to reason, so it is copied into error before zip_error_fini
    // releases it.
    zip_error_t reason;
    zip_error_init_with_code(&reason, code);
    *error = code == ZIP_ER_NOZIP ? std::string("the file is not a zip archive (an FMU is one)")
                                  : std::string("cannot open it: ") + zip_error_strerror(&reason);
    zip_error_fini(&reason);
    return false;
  }
  // The first entry that is refused or fails ends the unpacking, and what was already written
  // stays in the directory.
  zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t index = 0; index < count; ++index)
    if (!extract_entry(archive.get(), static_cast<zip_uint64_t>(index), directory, error))
      return false;
  // Looked up on disk after unpacking, and only at the top: "sub/modelDescription.xml" does not
  // count.
  if (!std::filesystem::is_regular_file(std::filesystem::path(directory) /
                                        "modelDescription.xml")) {
    *error = "the archive has no modelDescription.xml at its top";
    return false;
  }
  return true;
}

}  // namespace quv::fmu
