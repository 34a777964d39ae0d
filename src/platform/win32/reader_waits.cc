// The waits of a connection's buffered reader on Windows: a receive that blocks unless the
// caller made the socket non-blocking, and a select on two sockets at once (a data line's
// socket beside a control connection).
#include <winsock2.h>

#include "platform/platform.h"

namespace quv::platform {
namespace {

SOCKET native_socket(int sockfd) { return static_cast<SOCKET>(static_cast<unsigned int>(sockfd)); }

}  // namespace

int receive_waiting(int sockfd, void *buffer, int count) {
  const int received = recv(native_socket(sockfd), static_cast<char *>(buffer), count, 0);
  if (received == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
  return received;
}

// A receive that timed out leaves a Windows socket in an indeterminate state: not used.
bool set_receive_timeout(int, long long, long long *) { return false; }

PairReadiness wait_either_readable(int first, int second, long long timeout_us) {
  if (first == -1 || second == -1) return PairReadiness::none;
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(native_socket(first), &ready);
  FD_SET(native_socket(second), &ready);
  timeval limit{};
  timeval *limit_pointer = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit_pointer = &limit;
  }
  if (select(0, &ready, nullptr, nullptr, limit_pointer) <= 0) return PairReadiness::none;
  // The second socket first: a command must not wait behind a stream of data.
  if (FD_ISSET(native_socket(second), &ready)) return PairReadiness::second;
  if (FD_ISSET(native_socket(first), &ready)) return PairReadiness::first;
  return PairReadiness::none;
}

}  // namespace quv::platform
