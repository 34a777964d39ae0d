// See owned_directory.h. The owner's pid in the name tells most cases at once (kill(pid, 0)
// finds no process); the lock tells a pid that another process has taken since.
#include "common/owned_directory.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace quv::tools {
namespace {

constexpr const char *kOwnerFile = ".owner";
constexpr auto kUnlockedGrace = std::chrono::minutes(1);

// The owner's pid in PREFIX-PID-XXXXXX, or -1 when the name is not of that form.
pid_t owner_in_name(const std::string &name, const std::string &prefix) {
  const std::string start = prefix + "-";
  if (name.rfind(start, 0) != 0) return -1;
  const char *digits = name.c_str() + start.size();
  char *end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

bool owner_is_gone(const std::filesystem::path &directory, pid_t owner) {
  if (kill(owner, 0) == -1 && errno == ESRCH) return true;
  struct stat status {};
  if (lstat(directory.c_str(), &status) != 0) return false;
  const auto age =
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
  if (age < kUnlockedGrace) return false;
  const int lock = open((directory / kOwnerFile).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock < 0) return errno == ENOENT;
  const bool free = flock(lock, LOCK_EX | LOCK_NB) == 0;
  close(lock);  // releases the lock just taken
  return free;
}

}  // namespace

std::filesystem::path temporary_base() {
  const char *base = std::getenv("TMPDIR");
  return base && *base ? base : "/tmp";
}

std::optional<OwnedDirectory> make_owned_directory(const std::string &prefix, std::string *error) {
  std::string pattern =
      (temporary_base() / (prefix + "-" + std::to_string(getpid()) + "-XXXXXX")).string();
  if (!mkdtemp(pattern.data())) {
    *error = "cannot make a temporary directory from " + pattern + ": " + std::strerror(errno);
    return std::nullopt;
  }
  OwnedDirectory made{pattern, -1};
  const std::string owner = pattern + "/" + kOwnerFile;
  made.lock = open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (made.lock < 0 || flock(made.lock, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot lock " + owner + ": " + std::strerror(errno);
    if (made.lock >= 0) close(made.lock);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return std::nullopt;
  }
  return made;
}

int remove_abandoned_directories(const std::string &prefix) {
  int removed = 0;
  std::error_code failed;
  for (const auto &entry : std::filesystem::directory_iterator(temporary_base(), failed)) {
    const pid_t owner = owner_in_name(entry.path().filename().string(), prefix);
    if (owner <= 0 || owner == getpid()) continue;
    struct stat status {};
    if (lstat(entry.path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != getuid() || !owner_is_gone(entry.path(), owner))
      continue;
    std::error_code ignored;
    if (std::filesystem::remove_all(entry.path(), ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace quv::tools
