// See run_directory.h. The lock is flock on DIR/lock, which the kernel releases when the
// process ends however it ends; a directory without a lock file is left alone for a minute,
// the time another run may take between making its directory and locking it.
#include "run/run_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quv::run {
namespace {

constexpr const char *kPrefix = "quv-run-";
constexpr auto kUnlockedGrace = std::chrono::minutes(1);

// Whether the directory is a run's that has ended: ours, and its lock free (or, without a
// lock file, older than the grace).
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

void remove_left_overs(const std::filesystem::path &base) {
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(base, failed)) {
    if (entry.path().filename().string().rfind(kPrefix, 0) != 0) continue;
    if (!is_left_over(entry.path())) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

std::filesystem::path temporary_base() {
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

RunDirectory::RunDirectory() {
  const auto base = temporary_base();
  remove_left_overs(base);
  std::string pattern = (base / (std::string(kPrefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data()))
    throw std::runtime_error("cannot make a temporary directory from " + pattern + ": " +
                             std::strerror(errno));
  path_ = pattern;
  lock_ = open((path_ / "lock").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (lock_ < 0 || flock(lock_, LOCK_EX | LOCK_NB) != 0) {
    const std::string reason = std::strerror(errno);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    throw std::runtime_error("cannot lock " + (path_ / "lock").string() + ": " + reason);
  }
}

RunDirectory::~RunDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  if (lock_ >= 0) close(lock_);
}

}  // namespace quv::run
