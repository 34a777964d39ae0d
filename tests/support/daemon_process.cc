// Process launch for the daemon tests: posix_spawn with pipes on POSIX, CreateProcess with
// pipes and a console of the daemon's own on Windows. The two reader threads own the read ends
// of the pipes and share lines_ and errors_ with the test thread under lock_.
#include "support/daemon_process.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include "support/console_interrupt.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char **environ;
#endif

namespace quv::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string directory_of(const std::string &path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

#ifdef _WIN32
std::string quoted(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string text = "\"";
  for (char c : arg) {
    if (c == '"') text += '\\';
    text += c;
  }
  return text + "\"";
}

#endif

}  // namespace

std::string daemon_program_path() {
#ifdef _WIN32
  char own[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, own, MAX_PATH);
  return directory_of(std::string(own, length)) + "\\quv-registryd.exe";
#else
  if (const char *bin = std::getenv("QUV_BIN_DIR"); bin && *bin)
    return std::string(bin) + "/quv-registryd";
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof(own));
  return directory_of(std::string(own, length > 0 ? static_cast<std::size_t>(length) : 0)) +
         "/quv-registryd";
#endif
}

DaemonProcess::~DaemonProcess() {
  kill();
  join_readers();
}

bool DaemonProcess::start(const std::vector<std::string> &args) {
  const std::string path = daemon_program_path();
#ifdef _WIN32
  SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherited, 0)) return false;
  if (!CreatePipe(&err_read, &err_write, &inherited, 0)) {
    CloseHandle(out_read);
    CloseHandle(out_write);
    return false;
  }
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  // Standard input from NUL, as on POSIX: never this process's own, which may be a console.
  HANDLE in_read = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                               OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read;
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  std::string command = quoted(path);
  for (const std::string &arg : args) command += " " + quoted(arg);
  PROCESS_INFORMATION info{};
  prepare_for_console_events();
  // A console of its own, so that a Ctrl-C sent to that console reaches the daemon alone.
  const BOOL started = CreateProcessA(path.c_str(), command.data(), nullptr, nullptr, TRUE,
                                      CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &info);
  if (in_read != INVALID_HANDLE_VALUE) CloseHandle(in_read);
  CloseHandle(out_write);
  CloseHandle(err_write);
  if (!started) {
    CloseHandle(out_read);
    CloseHandle(err_read);
    return false;
  }
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<std::intptr_t>(info.hProcess);
  process_id_ = static_cast<std::intptr_t>(info.dwProcessId);
  const auto out_handle = reinterpret_cast<std::intptr_t>(out_read);
  const auto err_handle = reinterpret_cast<std::intptr_t>(err_read);
#else
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(path.c_str()));
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  process_ = pid;
  process_id_ = pid;
  const std::intptr_t out_handle = out_pipe[0];
  const std::intptr_t err_handle = err_pipe[0];
#endif
  running_ = true;
  out_.reader = std::thread([this, out_handle] { read_stream(out_handle, true); });
  err_.reader = std::thread([this, err_handle] { read_stream(err_handle, false); });
  return true;
}

void DaemonProcess::read_stream(std::intptr_t handle, bool is_output) {
  Stream &stream = is_output ? out_ : err_;
  char buffer[4096];
  for (;;) {
#ifdef _WIN32
    DWORD got = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buffer, sizeof(buffer), &got, nullptr) ||
        got == 0)
      break;
#else
    const ssize_t got = read(static_cast<int>(handle), buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
#endif
    std::lock_guard<std::mutex> guard(lock_);
    if (!is_output) {
      errors_.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    stream.pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t newline;
    while ((newline = stream.pending.find('\n')) != std::string::npos) {
      std::string line = stream.pending.substr(0, newline);
      if (!line.empty() && line.back() == '\r') line.pop_back();  // text-mode output on Windows
      lines_.push_back(std::move(line));
      stream.pending.erase(0, newline + 1);
    }
    changed_.notify_all();
  }
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
  close(static_cast<int>(handle));
#endif
  std::lock_guard<std::mutex> guard(lock_);
  if (is_output && !stream.pending.empty()) lines_.push_back(std::move(stream.pending));
  stream.ended = true;
  changed_.notify_all();
}

std::optional<std::string> DaemonProcess::wait_for_line(
    const std::function<bool(const std::string &)> &match, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> guard(lock_);
  std::size_t seen = 0;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (match(lines_[seen])) return lines_[seen];
    if (out_.ended) return std::nullopt;
    if (changed_.wait_until(guard, deadline) == std::cv_status::timeout && seen == lines_.size())
      return std::nullopt;
  }
}

int DaemonProcess::wait_listening(int timeout_ms) {
  static const std::string prefix = "quv-registryd listening on ";
  auto line = wait_for_line(
      [](const std::string &text) { return text.compare(0, prefix.size(), prefix) == 0; },
      timeout_ms);
  if (!line) return -1;
  const auto colon = line->rfind(':');
  if (colon == std::string::npos) return -1;
  return std::atoi(line->c_str() + colon + 1);
}

bool DaemonProcess::wait_for_line_count(std::size_t count, int timeout_ms) {
  std::unique_lock<std::mutex> guard(lock_);
  return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] {
    return lines_.size() >= count || out_.ended;
  }) && lines_.size() >= count;
}

std::vector<std::string> DaemonProcess::lines() {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_;
}

std::string DaemonProcess::error_output() {
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}

bool DaemonProcess::request_stop(Stop how) {
  if (!running_) return false;
#ifdef _WIN32
  // Both requests are a Ctrl-C on the daemon's console (Wine cannot send a Ctrl-Break).
  (void)how;
  return send_console_interrupt(static_cast<unsigned long>(process_id_));
#else
  return ::kill(static_cast<pid_t>(process_), how == Stop::interrupt ? SIGINT : SIGTERM) == 0;
#endif
}

int DaemonProcess::wait_exit(int timeout_ms) {
  if (!running_) return status_;
#ifdef _WIN32
  const HANDLE process = reinterpret_cast<HANDLE>(process_);
  if (WaitForSingleObject(process, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process, &code);
  CloseHandle(process);
  status_ = static_cast<int>(code);
#else
  // The daemon's exit closes both of its output pipes, which the readers report: wait for
  // that, then collect the status. The exit may become visible to waitpid a moment after the
  // pipes close (or a daemon might close them early), so that last step polls.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock<std::mutex> guard(lock_);
    if (!changed_.wait_until(guard, deadline, [&] { return out_.ended && err_.ended; })) return -1;
  }
  int raw = 0;
  for (;;) {
    const pid_t ended = waitpid(static_cast<pid_t>(process_), &raw, WNOHANG);
    if (ended == static_cast<pid_t>(process_)) break;
    if (ended < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
  running_ = false;
  join_readers();
  return status_;
}

void DaemonProcess::kill() {
  if (!running_) return;
#ifdef _WIN32
  TerminateProcess(reinterpret_cast<HANDLE>(process_), 1);
#else
  ::kill(static_cast<pid_t>(process_), SIGKILL);
#endif
  wait_exit(60000);
}

void DaemonProcess::join_readers() {
  if (out_.reader.joinable()) out_.reader.join();
  if (err_.reader.joinable()) err_.reader.join();
}

DaemonRun run_daemon(const std::vector<std::string> &args, int timeout_ms) {
  DaemonRun run;
  DaemonProcess daemon;
  if (!daemon.start(args)) return run;
  run.status = daemon.wait_exit(timeout_ms);
  run.lines = daemon.lines();
  run.errors = daemon.error_output();
  return run;
}

}  // namespace quv::test
