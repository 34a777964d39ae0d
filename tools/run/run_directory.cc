// See run_directory.h. The sweep and the directory's life are the same everywhere; its
// making and its lock are the platform's (run_directory_platform.h).
#include "run/run_directory.h"

#include <cstdlib>
#include <stdexcept>

#include "run/run_directory_platform.h"

namespace quv::run {
namespace {

constexpr const char *kPrefix = "quv-run-";

void remove_left_overs(const std::filesystem::path &base) {
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(base, failed)) {
    if (entry.path().filename().string().rfind(kPrefix, 0) != 0) continue;
    if (!run_directory_platform::is_left_over(entry.path())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

RunDirectory::RunDirectory() {
  const auto base = temporary_base();
  remove_left_overs(base);
  path_ = run_directory_platform::make_private_directory(
      (base / (std::string(kPrefix) + "XXXXXX")).string());
  try {
    lock_ = run_directory_platform::lock(path_);
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    throw;
  }
}

RunDirectory::~RunDirectory() { run_directory_platform::remove(path_, lock_); }

}  // namespace quv::run
