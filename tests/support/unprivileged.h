// Runs a piece of a test without the rights of an administrator, so that file permissions
// hold for it even when the tests run as root (as in CI).
#pragma once

#include <functional>

namespace quv::test {

// Runs body and returns its result. On POSIX, when the process runs as root, body runs in a
// forked child that has given up root for the "nobody" user (65534); -1 when that fails. A
// failed assertion inside the child is a failure of the calling test.
int run_unprivileged(const std::function<int()> &body);

}  // namespace quv::test
