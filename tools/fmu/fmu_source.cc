// See fmu_source.h. A directory is copied whole (symbolic links followed, so that the copy
// stands alone), which keeps the user's directory untouched by the FMU's run and by the
// removal of the program's directory, and gives each instance resources of its own. The
// copy is made while hold_scratch_directory() is held, so that a stop signal removes the
// directory only after it. The user's own directory is not bounded as an archive is.
#include "fmu_source.h"

#include <filesystem>

#include "common/utf8_path.h"
#include "scratch_directory.h"

namespace quv::fmu {

bool take_fmu(const std::string &fmu_path, const std::string &directory, std::uint64_t max_unpacked,
              std::string *error) {
  std::error_code failed;
  const std::filesystem::path source = tools::path_of(fmu_path);
  if (!std::filesystem::is_directory(source, failed))
    return unpack_archive(fmu_path, directory, max_unpacked, error);
  if (!std::filesystem::is_regular_file(source / "modelDescription.xml")) {
    *error = "the directory has no modelDescription.xml at its top (an unzipped FMU has one)";
    return false;
  }
  auto hold = hold_scratch_directory();
  std::filesystem::copy(
      source, tools::path_of(directory),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing,
      failed);
  if (failed) {
    *error = "cannot copy the directory to " + directory + ": " + failed.message();
    return false;
  }
  return true;
}

}  // namespace quv::fmu
