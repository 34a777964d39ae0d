// See fmu_harness.h: FmuProcess on POSIX. The child's end is awaited on a pidfd, so a wait
// ends as the child does.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "fmu_harness.h"

extern char **environ;

namespace quv::test {
namespace {

std::string quv_fmu_program() {
  const char *bin = std::getenv("QUV_BIN_DIR");
  return std::string(bin ? bin : QUV_DEFAULT_BIN_DIR) + "/quv-fmu";
}

}  // namespace

FmuProcess::FmuProcess(const std::vector<std::string> &args, const std::string &tmpdir,
                       bool reader_gone) {
  std::vector<std::string> words = {quv_fmu_program()};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  for (std::string &word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment = {"TMPDIR=" + tmpdir};
  for (char **entry = environ; *entry; ++entry)
    if (std::string(*entry).rfind("TMPDIR=", 0) != 0) environment.emplace_back(*entry);
  std::vector<char *> envp;
  for (std::string &entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (files_ / "stdout").string(), err = (files_ / "stderr").string();
  int gone[2] = {-1, -1};
  if (reader_gone && pipe(gone) == 0) {
    close(gone[0]);
    posix_spawn_file_actions_adddup2(&actions, gone[1], 1);
    posix_spawn_file_actions_addclose(&actions, gone[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    pid_ = pid;
    waiter_ = syscall(SYS_pidfd_open, pid, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  if (gone[1] >= 0) close(gone[1]);
}

FmuProcess::~FmuProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (waiter_ >= 0) close(static_cast<int>(waiter_));
}

bool FmuProcess::interrupt() { return pid_ > 0 && !status_ && ::kill(pid_, SIGINT) == 0; }

void FmuProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

std::optional<int> FmuProcess::wait_exit(int timeout_ms) {
  if (status_ || pid_ <= 0) return status_;
  pollfd ready = {static_cast<int>(waiter_), POLLIN, 0};
  if (waiter_ >= 0 && poll(&ready, 1, timeout_ms) != 1) return std::nullopt;
  int status = 0;
  if (waitpid(pid_, &status, 0) != pid_) return std::nullopt;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return status_;
}

}  // namespace quv::test
