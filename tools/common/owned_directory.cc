// See owned_directory.h. The owner's pid in the name tells most cases at once (kill(pid, 0)
// finds no process); the lock tells a pid that another process has taken since.
#include "common/owned_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace quv::tools {
namespace {

constexpr const char *kOwnerFile = ".owner";
constexpr auto kUnlockedGrace = std::chrono::minutes(1);

// The owner's pid in PREFIX-PID-XXXXXX, or -1 when the name is not of that form.
pid_t owner_in_name(const char *name, const std::string &prefix) {
  if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0 || name[prefix.size()] != '-')
    return -1;
  const char *digits = name + prefix.size() + 1;
  char *end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (end == digits || *end != '-' || pid <= 0) return -1;
  return static_cast<pid_t>(pid);
}

// Whether the directory `name` in `base` (a descriptor) is this user's and its owner gone.
bool is_abandoned(int base, const char *name, pid_t owner) {
  struct stat status {};
  if (fstatat(base, name, &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(status.st_mode) ||
      status.st_uid != getuid())
    return false;
  if (kill(owner, 0) == -1 && errno == ESRCH) return true;
  const auto age =
      std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(status.st_mtime);
  if (age < kUnlockedGrace) return false;
  char owner_file[512];
  std::snprintf(owner_file, sizeof owner_file, "%s/%s", name, kOwnerFile);
  const int lock = openat(base, owner_file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
  const int lock = open(owner.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  made.lock = lock;
  if (lock < 0 || flock(lock, LOCK_EX | LOCK_NB) != 0) {
    *error = "cannot lock " + owner + ": " + std::strerror(errno);
    if (lock >= 0) close(lock);
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
    return std::nullopt;
  }
  return made;
}

void remove_owned_directory(OwnedDirectory *directory) {
  if (directory->path.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(directory->path, ignored);
  directory->path.clear();
  if (directory->lock >= 0) close(static_cast<int>(directory->lock));
  directory->lock = -1;
}

int remove_abandoned_directories(const std::string &prefix) {
  // readdir and stack buffers: quv-run sweeps at the end of every run, and allocates nothing
  // for the entries that are not abandoned.
  const std::filesystem::path base_path = temporary_base();
  DIR *base = opendir(base_path.c_str());
  if (!base) return 0;
  std::vector<std::string> abandoned;
  while (const dirent *entry = readdir(base)) {
    const pid_t owner = owner_in_name(entry->d_name, prefix);
    if (owner > 0 && owner != getpid() && is_abandoned(dirfd(base), entry->d_name, owner))
      abandoned.emplace_back(entry->d_name);
  }
  closedir(base);
  int removed = 0;
  for (const std::string &name : abandoned) {
    std::error_code ignored;
    if (std::filesystem::remove_all(base_path / name, ignored) > 0) ++removed;
  }
  return removed;
}

}  // namespace quv::tools
