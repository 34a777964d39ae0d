// Runs a piece of a test in a forked child process (POSIX only): the body's result and whether
// an assertion failed inside it come back to the parent through a pipe, so that a failure in
// the child is a failure of the calling test and not lost with the child's exit.
#pragma once

#ifndef _WIN32
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>

namespace quv::test {

// Forks; the child runs prepare (which may change its session, its user or its environment),
// then body, and reports. The body's result; nullopt when no child could be made or prepare
// returned false. A crash or a failed assertion in the child is reported as a failure of the
// calling test, and the result is then 0.
std::optional<int> run_in_child(const std::function<bool()> &prepare,
                                const std::function<int()> &body);

// The two halves, for a caller that forks in its own way (forkpty, for one). In the child:
// sends body_result and whether an assertion failed to report_fd, then ends the child.
[[noreturn]] void finish_child(int report_fd, int body_result);
// In the parent: reads the child's report from report_fd (and closes it), then waits for the
// child's end. The body's result; 0 after a crash or a failed assertion, which are reported.
int collect_child(pid_t child, int report_fd);

// Writes all count bytes to fd, retrying interrupted writes; stops at the first failure.
void write_fully(int fd, const void *data, std::size_t count);

}  // namespace quv::test
#endif
