// Process start with posix_spawn (own process group, working directory, descriptors above
// the standard three closed by their close-on-exec flags, as the library creates sockets),
// reaping with waitpid, and the staged end of the ones still running.
#include "run/children.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace quv::run {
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
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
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

}  // namespace

Child::Child(const std::vector<std::string> &argv, const std::filesystem::path &directory) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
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
  signal_group(SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) == -1 && errno == EINTR) {
  }
}

bool Child::has_ended() {
  if (wait_status_) return true;
  int status = 0;
  const pid_t result = waitpid(pid_, &status, WNOHANG);
  if (result == pid_) wait_status_ = status;
  return wait_status_.has_value();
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
  if (!wait_status_) return "";
  const int status = *wait_status_;
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int number = WTERMSIG(status);
    const char *name = strsignal(number);
    return "was killed by signal " + std::to_string(number) + " (" + (name ? name : "?") + ")";
  }
  return "ended";
}

std::optional<int> Child::exit_status() const {
  if (!wait_status_ || !WIFEXITED(*wait_status_)) return std::nullopt;
  return WEXITSTATUS(*wait_status_);
}

void Child::signal_group(int signal) const {
  // The group first (what the component started), the child itself in case it left it.
  kill(-pid_, signal);
  kill(pid_, signal);
}

std::vector<std::string> end_children(const std::vector<Child *> &children, double grace) {
  std::vector<std::string> forced;
  const auto wait_all = [&] {
    for (Child *child : children) child->wait_for_end(grace);
  };
  wait_all();
  for (Child *child : children)
    if (!child->has_ended()) child->signal_group(SIGTERM);
  wait_all();
  for (Child *child : children) {
    if (child->has_ended()) continue;
    child->signal_group(SIGKILL);
    child->wait_for_end(60.0);
    forced.push_back("process " + std::to_string(child->pid()) +
                     " did not end on SIGTERM and was killed");
  }
  return forced;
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
  run.wait_status = status;
  return run;
}

}  // namespace quv::run
