// A directory of its own under the system's temporary directory, removed with everything in
// it when the object goes. Header-only, so that the fuzz targets, which link no test support
// library, use it too.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace quv::test {

class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string &prefix = "quv_test") {
    std::random_device random;
    std::error_code error;
    // A name another process took in the meantime is tried again with other random digits.
    do {
      path_ = std::filesystem::temp_directory_path() /
              (prefix + "_" + std::to_string(random()) + "_" + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_, error) && !error);
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // A path for name inside the directory.
  std::filesystem::path operator/(const std::string &name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace quv::test
