// quv-registryd at the edges of its process: a standard output that nobody reads (a pipe, a
// terminal paused with Ctrl-S), and fewer descriptors than its connection bound. The daemon is
// started here with fork and exec rather than by DaemonProcess, because these tests need what that
// starter hides on purpose: a standard output left unread after the listening line, a descriptor
// limit of the daemon's own, and its process id. POSIX only: on Windows one test reports the skip.
#include <gtest/gtest.h>

#ifdef _WIN32

TEST(DaemonLimits, NeedPosix) {
  GTEST_SKIP() << "these tests leave a pipe unread and set descriptor limits (RLIMIT_NOFILE) "
                  "with fork, exec and signals, which Windows does not have";
}

#else

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "quv/network.h"
#include "support/daemon_process.h"
#include "support/loopback.h"

namespace {

using namespace quv::test;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBusyCode = 101;
// The longest a component waits for its acknowledgement: 1 s and 50 us.
constexpr int kFrameWaitMs = 1000;
constexpr int kStartMs = 30000;
// The daemon stops within 1 s of a stop request; a loaded machine gets some slack.
constexpr int kStopBoundMs = 3000;

const Bytes kAck = le32({8, FRAME_ACK});

int milliseconds_until(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable (data or end) by the deadline.
bool readable_by(int fd, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    const int ready = poll(&entry, 1, milliseconds_until(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

enum class OutputTo { pipe, paused_terminal };

// quv-registryd in a child process. Standard output goes to a pipe or a pseudo-terminal of
// which this side reads the listening line and nothing more while the daemon runs; standard
// error to a pipe read on demand.
class UnreadDaemon {
 public:
  ~UnreadDaemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_, err_})
      if (fd != -1) close(fd);
  }

  // Starts the daemon; a descriptor_limit above 0 becomes its RLIMIT_NOFILE (soft and hard).
  bool start(const std::vector<std::string> &args, OutputTo output = OutputTo::pipe,
             rlim_t descriptor_limit = 0) {
    const std::string path = daemon_program_path();
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    int out_pipe[2], err_pipe[2];
    if (!(output == OutputTo::pipe ? pipe2(out_pipe, O_CLOEXEC) == 0 : open_terminal(out_pipe)))
      return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
    terminal_ = output == OutputTo::paused_terminal;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int in = open("/dev/null", O_RDONLY);
      const rlimit limit{descriptor_limit, descriptor_limit};
      if (in == -1 || dup2(in, 0) == -1 || dup2(out_pipe[1], 1) == -1 ||
          dup2(err_pipe[1], 2) == -1 ||
          (descriptor_limit > 0 && setrlimit(RLIMIT_NOFILE, &limit) != 0))
        _exit(126);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    return pid_ > 0;
  }

  pid_t pid() const { return pid_; }

  // Reads standard output one byte at a time up to the end of the listening line, so that not
  // a byte more is taken from it, then pauses a terminal as Ctrl-S does; the port, or -1.
  int wait_listening() {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    std::string line;
    char byte = 0;
    while (readable_by(out_, deadline) && read(out_, &byte, 1) == 1 && byte != '\n')
      if (byte != '\r') line += byte;  // a terminal ends its lines with CR LF
    if (terminal_ && write(out_, "\x13", 1) != 1) return -1;
    static const std::regex kListening(R"(^quv-registryd listening on [0-9.]+:(\d+)$)");
    std::smatch match;
    return std::regex_match(line, match, kListening) ? std::stoi(match[1]) : -1;
  }

  // Waits for a line on standard error that matches pattern; its first group.
  std::optional<std::string> wait_error_line(const std::regex &pattern) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
    for (;;) {
      std::smatch match;
      for (std::size_t start = 0, end; (end = errors_.find('\n', start)) != std::string::npos;
           start = end + 1) {
        const std::string line = errors_.substr(start, end - start);
        if (std::regex_match(line, match, pattern)) return match[1].str();
      }
      if (!read_errors(deadline)) return std::nullopt;
    }
  }

  // Waits for the daemon's end: its standard error closes, then its status is collected.
  // The exit status, or -1 when it still runs after timeout_ms.
  int wait_exit(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (read_errors(deadline)) {
    }
    if (Clock::now() >= deadline) return -1;
    int raw = 0;
    if (waitpid(pid_, &raw, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }

  // The whole lines left in the standard output (once the daemon has ended; a terminal then
  // reports an error once it is read empty).
  std::vector<std::string> remaining_output() {
    std::vector<std::string> lines;
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(out_, buffer, sizeof(buffer))) > 0;)
      text.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(text.substr(start, end - start));
      if (!lines.back().empty() && lines.back().back() == '\r') lines.back().pop_back();
    }
    return lines;
  }

  const std::string &errors() const { return errors_; }

 private:
  // Appends what standard error holds; false at its end or by the deadline.
  bool read_errors(Clock::time_point deadline) {
    if (!readable_by(err_, deadline)) return false;
    char buffer[4096];
    const ssize_t got = read(err_, buffer, sizeof(buffer));
    if (got <= 0) return false;
    errors_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  // A pseudo-terminal as a pipe: ends[0] the side this process reads, ends[1] the daemon's.
  // Its output flow control is on, as on a new terminal: a Ctrl-S written to it pauses it.
  static bool open_terminal(int ends[2]) {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (controller == -1 || grantpt(controller) != 0 || unlockpt(controller) != 0 ||
        ptsname_r(controller, name, sizeof(name)) != 0) {
      if (controller != -1) close(controller);
      return false;
    }
    ends[0] = controller;
    ends[1] = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ends[1] != -1) return true;
    close(controller);
    return false;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool terminal_ = false;
  std::string errors_;
};

enum class Reply { acknowledged, busy, nothing };

// Connects, registers and waits one frame wait for the answer. An acknowledged client keeps
// its connection (and its slot) in held.
Reply register_and_hold(int port, std::vector<int> &held) {
  const int sockfd = connect_loopback(port);
  if (sockfd == -1) return Reply::nothing;
  write_all(sockfd, text_frame("holds a slot"));
  const Bytes head = read_exactly(sockfd, 8, kFrameWaitMs);
  if (head == kAck) {
    held.push_back(sockfd);
    return Reply::acknowledged;
  }
  const bool busy =
      head == le32({12, FRAME_ERROR}) && read_exactly(sockfd, 4, kFrameWaitMs) == le32({kBusyCode});
  close_socket(sockfd);
  return busy ? Reply::busy : Reply::nothing;
}

void PrintTo(Reply reply, std::ostream *out) {
  *out << (reply == Reply::acknowledged ? "acknowledged"
           : reply == Reply::busy       ? "busy"
                                        : "nothing");
}

std::vector<std::string> daemon_options(const char *idle_timeout_ms) {
  return {"--address", "127.0.0.1", "--port", "0", "--idle-timeout", idle_timeout_ms};
}

void stop_and_expect_status_zero(UnreadDaemon &daemon) {
  ASSERT_EQ(::kill(daemon.pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.wait_exit(kStopBoundMs), 0) << daemon.errors();
}

struct StalledOutputCase {
  friend void PrintTo(const StalledOutputCase &c, std::ostream *out) { *out << c.name; }
  const char *name;
  OutputTo output;
  int signal;  // the stop request
};

class DaemonWithUnreadOutput : public ::testing::TestWithParam<StalledOutputCase> {};

TEST_P(DaemonWithUnreadOutput, AcknowledgesEveryRegistrationAndStopsWithinASecond) {
  constexpr int kRegistrations = 2000;
  UnreadDaemon daemon;
  ASSERT_TRUE(daemon.start(daemon_options("5000"), GetParam().output));
  const int port = daemon.wait_listening();
  ASSERT_GT(port, 0) << daemon.errors();
  // Lines of some 240 bytes: the pipe holds a few hundred, the rest wait or are dropped.
  const Bytes frame = text_frame(std::string(200, 'r'));
  for (int i = 0; i < kRegistrations; ++i) {
    const int sockfd = connect_loopback(port);
    ASSERT_NE(sockfd, -1) << "registration " << i;
    write_all(sockfd, frame);
    const Bytes reply = read_exactly(sockfd, 8, kFrameWaitMs);
    close_socket(sockfd);
    ASSERT_EQ(reply, kAck) << "registration " << i << " not acknowledged within the frame wait";
  }
  const auto asked = Clock::now();
  ASSERT_EQ(::kill(daemon.pid(), GetParam().signal), 0);
  EXPECT_EQ(daemon.wait_exit(kStopBoundMs), 0) << "not stopped in time: " << daemon.errors();
  EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count(),
            kStopBoundMs);
  std::smatch match;
  const std::string &errors = daemon.errors();
  ASSERT_TRUE(
      std::regex_match(errors, match, std::regex("quv-registryd: (\\d+) output lines dropped\n")))
      << errors;
  const int dropped = std::stoi(match[1]);
  EXPECT_GT(dropped, 0);
  // Every line is either in the pipe, whole, or counted as dropped: the listening line read
  // at the start and one line per registration.
  const std::vector<std::string> written = daemon.remaining_output();
  const std::regex registration_line(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} 127\.0\.0\.1:\d+ r{200}$)");
  for (const std::string &line : written)
    EXPECT_TRUE(std::regex_match(line, registration_line)) << line;
  EXPECT_EQ(1 + written.size() + static_cast<std::size_t>(dropped), 1u + kRegistrations);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, DaemonWithUnreadOutput,
    ::testing::Values(StalledOutputCase{"pipe_interrupt", OutputTo::pipe, SIGINT},
                      StalledOutputCase{"pipe_terminate", OutputTo::pipe, SIGTERM},
                      StalledOutputCase{"paused_terminal_terminate", OutputTo::paused_terminal,
                                        SIGTERM}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(DaemonUnderADescriptorLimit, ServesWhatFitsAndTurnsAwayEveryClientBeyond) {
  constexpr rlim_t kLimit = 64;
  UnreadDaemon daemon;
  ASSERT_TRUE(daemon.start(daemon_options("60000"), OutputTo::pipe, kLimit));
  const int port = daemon.wait_listening();
  ASSERT_GT(port, 0) << daemon.errors();
  const auto bound_text = daemon.wait_error_line(std::regex(
      R"(^quv-registryd: serving at most (\d+) connections at once: the descriptor limit is 64$)"));
  ASSERT_TRUE(bound_text) << daemon.errors();
  const int bound = std::stoi(*bound_text);
  EXPECT_GT(bound, 0);
  EXPECT_LT(bound, static_cast<int>(kLimit));
  std::vector<int> held;
  for (int i = 0; i < bound + 20; ++i) {
    const Reply reply = register_and_hold(port, held);
    EXPECT_EQ(reply, i < bound ? Reply::acknowledged : Reply::busy)
        << "client " << i << " of a bound of " << bound;
  }
  for (int sockfd : held) close_socket(sockfd);
  stop_and_expect_status_zero(daemon);
}

TEST(DaemonOutOfDescriptors, TurnsAwayClientsWhenItsLimitIsLoweredWhileItRuns) {
  constexpr rlim_t kLoweredLimit = 32;
  constexpr int kClients = 48;
  UnreadDaemon daemon;
  ASSERT_TRUE(daemon.start(daemon_options("60000")));
  const int port = daemon.wait_listening();
  ASSERT_GT(port, 0) << daemon.errors();
  // Its connection bound was set for the old limit: accepts now fail for lack of descriptors.
  rlimit original{};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &original), 0);
  const rlimit lowered{kLoweredLimit, original.rlim_max};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  std::vector<int> held;
  int busy = 0;
  for (int i = 0; i < kClients; ++i) {
    const Reply reply = register_and_hold(port, held);
    EXPECT_NE(reply, Reply::nothing) << "client " << i << " neither served nor turned away";
    if (reply == Reply::busy) ++busy;
  }
  EXPECT_GE(busy, kClients - static_cast<int>(kLoweredLimit));
  EXPECT_GE(held.size(), 1u);
  // With descriptors to spare again, clients are served again. (The limit goes back up before
  // the connections end: a sanitizer's checks in an ending thread need descriptors too.)
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &original, nullptr), 0);
  for (int sockfd : held) close_socket(sockfd);
  held.clear();
  bool served = false;
  for (const auto deadline = Clock::now() + std::chrono::seconds(10);
       !served && Clock::now() < deadline;)
    served = register_and_hold(port, held) == Reply::acknowledged;
  EXPECT_TRUE(served);
  for (int sockfd : held) close_socket(sockfd);
  stop_and_expect_status_zero(daemon);
}

}  // namespace

#endif
