// POSIX sockets: poll for readiness (no fd_set limit), MSG_NOSIGNAL on every send,
// EINTR retried, every socket close-on-exec and every connection TCP_NODELAY. The waker is an
// eventfd polled beside the socket.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "poll_within.h"

namespace quv::platform {
namespace {

sockaddr_in to_native(const QuvSocketAddress &address) {
  sockaddr_in native{};
  static_assert(sizeof(native) == sizeof(address));
  std::memcpy(&native, &address, sizeof(native));
  native.sin_family = AF_INET;
  return native;
}

void set_no_delay(int sockfd) {
  int one = 1;
  setsockopt(sockfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

}  // namespace

int start_sockets() { return 0; }
int stop_sockets() { return 0; }

int open_tcp_socket() { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

void close_socket(int sockfd) {
  if (sockfd >= 0) close(sockfd);
}

void shutdown_socket(int sockfd) {
  if (sockfd < 0) return;
  shutdown(sockfd, SHUT_RDWR);
  // Linux still hands out what was queued before the shutdown: drop it, so that the next read
  // reports the close.
  char sink[4096];
  while (recv(sockfd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
}

bool set_listener_reuse(int sockfd) {
  int one = 1;
  return setsockopt(sockfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0;
}

bool bind_socket(int sockfd, const QuvSocketAddress &address) {
  sockaddr_in native = to_native(address);
  return bind(sockfd, reinterpret_cast<sockaddr *>(&native), sizeof(native)) == 0;
}

bool listen_socket(int sockfd, int backlog) { return listen(sockfd, backlog) == 0; }

int accept_socket(int sockfd, QuvSocketAddress *peer, int *peer_length) {
  sockaddr_in native{};
  socklen_t length = sizeof(native);
  int accepted;
  do {
    accepted = accept4(sockfd, reinterpret_cast<sockaddr *>(&native), &length, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return -1;
  set_no_delay(accepted);
  if (peer) std::memcpy(peer, &native, sizeof(*peer));
  if (peer_length) *peer_length = static_cast<int>(length);
  return accepted;
}

bool connect_socket(int sockfd, const QuvSocketAddress &address) {
  sockaddr_in native = to_native(address);
  if (connect(sockfd, reinterpret_cast<sockaddr *>(&native), sizeof(native)) != 0) {
    if (errno != EINTR) return false;
    // An interrupted connect goes on in the background: wait for its outcome.
    if (!wait_ready(sockfd, Readiness::writable, -1)) return false;
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  set_no_delay(sockfd);
  return true;
}

int send_some(int sockfd, const void *buffer, int count) {
  ssize_t sent;
  do {
    sent = send(sockfd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(sent);
}

int receive_some(int sockfd, void *buffer, int count) {
  ssize_t received;
  do {
    received = recv(sockfd, buffer, static_cast<size_t>(count), 0);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(received);
}

int send_now(int sockfd, const void *buffer, int count) {
  ssize_t sent;
  do {
    sent = send(sockfd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(sent);
}

int receive_now(int sockfd, void *buffer, int count) {
  ssize_t received;
  do {
    received = recv(sockfd, buffer, static_cast<size_t>(count), MSG_DONTWAIT);
  } while (received < 0 && errno == EINTR);
  if (received < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(received);
}

int send_after_ready(int sockfd, const void *buffer, int count) {
  return send_now(sockfd, buffer, count);
}

int receive_after_ready(int sockfd, void *buffer, int count) {
  return receive_now(sockfd, buffer, count);
}

void adopt_socket(int) {}

namespace {

// Polls the socket and, when given, the waker's descriptor.
WaitResult poll_ready(int sockfd, Readiness readiness, int wake_fd, long long timeout_us) {
  if (sockfd < 0) return WaitResult::timed_out;
  pollfd entries[2]{};
  entries[0].fd = sockfd;
  entries[0].events = readiness == Readiness::readable ? POLLIN : POLLOUT;
  entries[1].fd = wake_fd;
  entries[1].events = POLLIN;
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  if (poll_within(entries, count, timeout_us) <= 0) return WaitResult::timed_out;
  if (count == 2 && entries[1].revents != 0) return WaitResult::woken;
  // A closed or failed connection counts as ready: the next call reports it.
  return (entries[0].revents & POLLNVAL) == 0 ? WaitResult::ready : WaitResult::timed_out;
}

}  // namespace

WaitResult wait_ready_or_woken(int sockfd, Readiness readiness, const Waker *waker,
                               long long timeout_us) {
  return poll_ready(sockfd, readiness, waker ? waker->handle() : -1, timeout_us);
}

Waker::Waker() : handle_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (handle_ >= 0) close(handle_);
}

void Waker::signal() const {
  const std::uint64_t one = 1;
  if (handle_ >= 0 && write(handle_, &one, sizeof(one)) < 0) {
    // Only a counter at its maximum refuses, and then a wake-up is pending anyway.
  }
}

void Waker::drain() const {
  std::uint64_t count = 0;
  if (handle_ >= 0 && read(handle_, &count, sizeof(count)) < 0) {
    // Nothing was pending.
  }
}

}  // namespace quv::platform
