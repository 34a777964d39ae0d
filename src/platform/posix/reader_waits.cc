// The waits of a connection's buffered reader on POSIX: a receive that blocks unless the
// caller made the socket non-blocking, the socket's own receive time-out that bounds such a
// receive without a poll, and a poll on two sockets at once (a data line's socket beside a
// control connection). EINTR is retried with what is left of the wait.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/platform.h"
#include "poll_within.h"

namespace quv::platform {

int receive_waiting(int sockfd, void *buffer, int count) {
  ssize_t received;
  do {
    received = recv(sockfd, buffer, static_cast<size_t>(count), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(received);
}

int receive_within(int sockfd, void *buffer, int count, long long timeout_us) {
  if (!wait_ready(sockfd, Readiness::readable, timeout_us)) return kWouldBlock;
  return receive_after_ready(sockfd, buffer, count);
}

bool waiting_spares_a_call(int, bool) { return false; }

bool set_receive_timeout(int sockfd, long long timeout_us, long long *previous_us) {
  timeval previous{};
  socklen_t length = sizeof(previous);
  if (getsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &previous, &length) != 0) return false;
  timeval wanted{};
  wanted.tv_sec = static_cast<time_t>(timeout_us / 1000000);
  wanted.tv_usec = static_cast<suseconds_t>(timeout_us % 1000000);
  if (setsockopt(sockfd, SOL_SOCKET, SO_RCVTIMEO, &wanted, sizeof(wanted)) != 0) return false;
  if (previous_us)
    *previous_us = static_cast<long long>(previous.tv_sec) * 1000000 + previous.tv_usec;
  return true;
}

PairReadiness wait_either_readable(int first, int second, long long timeout_us) {
  pollfd entries[2]{};
  entries[0].fd = first;
  entries[0].events = POLLIN;
  entries[1].fd = second;
  entries[1].events = POLLIN;
  if (poll_within(entries, 2, timeout_us) <= 0) return PairReadiness::none;
  // The second socket first: a command must not wait behind a stream of data.
  if (entries[1].revents != 0 && (entries[1].revents & POLLNVAL) == 0) return PairReadiness::second;
  if (entries[0].revents != 0 && (entries[0].revents & POLLNVAL) == 0) return PairReadiness::first;
  return PairReadiness::none;
}

}  // namespace quv::platform
