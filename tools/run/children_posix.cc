// Process start with posix_spawn (own session and process group, working directory,
// descriptors above the standard three closed by their close-on-exec flags, as the library
// creates sockets), reaping with waitpid, and signals for the end. The runner is a subreaper
// (PR_SET_CHILD_SUBREAPER): a process that a component started and left, even one that made a
// session of its own, becomes the runner's child when its parent ends, so that the end of the
// run finds it among the runner's children (/proc) and ends it.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "run/children.h"

extern char **environ;

namespace quv::run {

const char *const kEndRequestName = "SIGTERM";

namespace {

std::vector<char *> c_arguments(const std::vector<std::string> &argv) {
  std::vector<char *> arguments;
  arguments.reserve(argv.size() + 1);
  for (const auto &argument : argv) arguments.push_back(const_cast<char *>(argument.c_str()));
  arguments.push_back(nullptr);
  return arguments;
}

pid_t spawn(const std::vector<std::string> &argv, const posix_spawn_file_actions_t *actions,
            bool own_group) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The runner's own signal dispositions (SIGPIPE ignored) are not the child's.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  // A session of its own: no terminal's signal reaches it, and its group is its pid.
  if (own_group) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = -1;
  auto arguments = c_arguments(argv);
  const int error =
      posix_spawnp(&pid, arguments[0], actions, &attributes, arguments.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (error != 0)
    throw std::runtime_error("cannot start '" + argv[0] + "': " + std::strerror(error));
  return pid;
}

// The parent's pid in /proc/PID/stat: the fourth field, after the command's name in
// parentheses (which may hold anything); -1 when it cannot be read.
pid_t parent_of(const char *pid) {
  char path[300], text[512];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const ssize_t length = read(fd, text, sizeof text - 1);
  close(fd);
  if (length <= 0) return -1;
  text[length] = '\0';
  const char *close_paren = std::strrchr(text, ')');
  char state = 0;
  int parent = -1;
  if (!close_paren || std::sscanf(close_paren + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

// The processes whose parent is the runner: what components left behind, adopted as their
// parents ended (the children themselves are reaped by then). A scan of /proc that allocates
// nothing but the list it returns, as it runs at the end of every run.
std::vector<pid_t> adopted_processes() {
  std::vector<pid_t> adopted;
  const pid_t self = getpid();
  DIR *processes = opendir("/proc");
  if (!processes) return adopted;
  while (const dirent *entry = readdir(processes)) {
    char *end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || parent_of(entry->d_name) != self) continue;
    adopted.push_back(static_cast<pid_t>(pid));
  }
  closedir(processes);
  return adopted;
}

// Reaps pid if it has ended; true once it has (or is not the runner's child any more).
bool reaped(pid_t pid) {
  int status = 0;
  const pid_t result = waitpid(pid, &status, WNOHANG);
  return result == pid || (result == -1 && errno == ECHILD);
}

// Makes the runner the reaper of every process its children leave behind (once; the first
// Child does it).
void become_subreaper() {
  static const bool done = prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  (void)done;
}

}  // namespace

std::vector<std::string> end_left_behind(const std::vector<Child *> &, double grace) {
  std::vector<std::string> forced;
  // Each pass ends what the last one left: a process killed here leaves its own children to
  // the runner in turn. Bounded, for a tree that forks as fast as it is ended.
  for (int pass = 0; pass < 64; ++pass) {
    std::vector<pid_t> adopted = adopted_processes();
    if (adopted.empty()) break;
    for (pid_t pid : adopted) kill(pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
    for (;;) {
      bool all_ended = true;
      for (pid_t pid : adopted) all_ended = reaped(pid) && all_ended;
      if (all_ended || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t pid : adopted) {
      if (reaped(pid)) continue;
      kill(pid, SIGKILL);
      while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
      }
      forced.push_back("process " + std::to_string(pid) +
                       ", left running by a component, did not end on SIGTERM and was killed");
    }
  }
  return forced;
}

Child::Child(const std::vector<std::string> &argv, const std::filesystem::path &directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  become_subreaper();
  try {
    pid_ = spawn(argv, &actions, true);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (has_ended()) return;
  end_now();
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
}

bool Child::has_ended() {
  if (end_status_) return true;
  int status = 0;
  const pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) end_status_ = status;
  return end_status_.has_value();
}

bool Child::wait_for_end(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!has_ended()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::string Child::how_it_ended() const {
  if (!end_status_) return "";
  const int status = *end_status_;
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char *name = strsignal(number);
    return "was killed by signal " + std::to_string(number) + " (" + (name ? name : "?") + ")";
  }
  return "ended";
}

std::optional<int> Child::exit_status() const {
  if (!end_status_ || !WIFEXITED(*end_status_)) return std::nullopt;
  return WEXITSTATUS(*end_status_);
}

// The group first (what the component started), the child itself in case it left it.
void Child::ask_to_end() const {
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
}

void Child::end_now() const {
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
}

CapturedRun run_captured(const std::vector<std::string> &argv) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    throw std::runtime_error("cannot make a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  CapturedRun run;
  pid_t pid = -1;
  try {
    pid = spawn(argv, &actions, false);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // Both pipes drained together, so that a child filling one never waits on the other.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string *sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      const ssize_t count = read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

}  // namespace quv::run
