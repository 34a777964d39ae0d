// See run_directory_platform.h: flock on DIR/lock, which the kernel releases when the process
// ends however it ends; the directory made by mkdtemp (mode 0700).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "run/run_directory.h"
#include "run/run_directory_platform.h"

namespace quv::run {

std::filesystem::path temporary_base() {
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

namespace run_directory_platform {

bool is_left_over(const std::filesystem::path &directory) {
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != getuid())
    return false;
  const int lock = open((directory / "lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) {
    const auto age =
        std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
    return errno == ENOENT && age > kUnlockedGrace;
  }
  const bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
  close(lock);  // releases the lock taken just now
  return free;
}

std::filesystem::path make_private_directory(const std::string &pattern) {
  std::string name = pattern;
  if (!mkdtemp(name.data()))
    throw std::runtime_error("cannot make a temporary directory from " + pattern + ": " +
                             std::strerror(errno));
  return name;
}

std::intptr_t lock(const std::filesystem::path &directory) {
  const int lock =
      open((directory / "lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    const std::string reason = std::strerror(errno);
    if (lock >= 0) close(lock);
    throw std::runtime_error("cannot lock " + (directory / "lock").string() + ": " + reason);
  }
  return lock;
}

// The lock goes after the directory: another run never sweeps one still being removed.
void remove(const std::filesystem::path &directory, std::intptr_t lock) {
  std::error_code ignored;
  std::filesystem::remove_all(directory, ignored);
  if (lock >= 0) close(static_cast<int>(lock));
}

}  // namespace run_directory_platform
}  // namespace quv::run
