/*
 * Carries a test body's outcome out of a forked child as one fixed-size struct written to a pipe.
 * The child writes the struct and leaves with status 0; the parent reads it, reaps the child, and
 * turns a missing report, an abnormal exit or a failed assertion into a test failure of its own.
 * run_in_child makes the whole trip, while finish_child and collect_child serve callers that fork
 * themselves.
 */
#include "support/forked_child.h"

#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace quv::test {

namespace {

// What the child sends back through its pipe.
struct ChildReport {
  int prepared;  // prepare succeeded, so body ran
  int body_result;
  int failed;  // an assertion failed inside body
};

void write_report(int report_fd, const ChildReport &report) {
  write_fully(report_fd, &report, sizeof report);
}

// Reads the report and waits for the child; nullopt after a crash, which is reported.
std::optional<ChildReport> read_report(pid_t child, int report_fd) {
  ChildReport report{0, 0, 0};
  std::size_t got = 0;
  // A pipe read may deliver fewer bytes than asked, so the struct is gathered piece by piece; end
  // of file before it is full means the child ended without a whole report.
  while (got < sizeof report) {
    const ssize_t n = read(report_fd, reinterpret_cast<char *>(&report) + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(report_fd);
  int status = 0;
  while (waitpid(child, &status, 0) == -1 && errno == EINTR) {
  }
  if (got < sizeof report || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the body's child process ended abnormally (status " << status << ")";
    return std::nullopt;
  }
  return report;
}

int result_of(const ChildReport &report) {
  if (report.failed) {
    ADD_FAILURE() << "an assertion failed inside the body (see above)";
    return 0;
  }
  return report.body_result;
}

}  // namespace

void write_fully(int fd, const void *data, std::size_t count) {
  const auto *bytes = static_cast<const char *>(data);
  while (count > 0) {
    const ssize_t written = write(fd, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
}

void finish_child(int report_fd, int body_result) {
  write_report(report_fd, {1, body_result, ::testing::Test::HasFailure() ? 1 : 0});
  // _exit skips the stdio flush, so buffered assertion messages would be lost without this.
  std::fflush(nullptr);
  _exit(0);
}

int collect_child(pid_t child, int report_fd) {
  const std::optional<ChildReport> report = read_report(child, report_fd);
  return report ? result_of(*report) : 0;
}

std::optional<int> run_in_child(const std::function<bool()> &prepare,
                                const std::function<int()> &body) {
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return std::nullopt;
  // Empties the buffers before the fork; otherwise the child would inherit unwritten text and
  // print it a second time.
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    if (!prepare()) {
      write_report(report[1], {0, 0, 0});
      _exit(0);
    }
    finish_child(report[1], body());
  }
  // The parent's copy of the write end must go, or its read after a crashed child would never see
  // end of file.
  close(report[1]);
  if (child < 0) {
    close(report[0]);
    return std::nullopt;
  }
  const std::optional<ChildReport> outcome = read_report(child, report[0]);
  if (!outcome) return 0;
  if (!outcome->prepared) return std::nullopt;
  return result_of(*outcome);
}

}  // namespace quv::test
#endif
