// POSIX sockets: poll for readiness (no fd_set limit), MSG_NOSIGNAL on every send,
// EINTR retried, every socket close-on-exec and every connection TCP_NODELAY.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/platform.h"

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

bool resolve_ipv4(const char *host_name, std::uint32_t *address) {
  if (!host_name) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host_name, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

int local_port(int sockfd) {
  sockaddr_in native{};
  socklen_t length = sizeof(native);
  if (getsockname(sockfd, reinterpret_cast<sockaddr *>(&native), &length) != 0) return -1;
  return ntohs(native.sin_port);
}

bool set_blocking(int sockfd, bool blocking) {
  const int flags = fcntl(sockfd, F_GETFL);
  if (flags < 0) return false;
  return fcntl(sockfd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

std::uint16_t host_to_network_16(std::uint16_t value) { return htons(value); }
std::uint32_t host_to_network_32(std::uint32_t value) { return htonl(value); }
std::uint16_t ipv4_family() { return AF_INET; }

int send_some(int sockfd, const void *buffer, int count) {
  ssize_t sent;
  do {
    sent = send(sockfd, buffer, static_cast<size_t>(count), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent < 0 ? -1 : static_cast<int>(sent);
}

int receive_some(int sockfd, void *buffer, int count) {
  ssize_t received;
  do {
    received = recv(sockfd, buffer, static_cast<size_t>(count), 0);
  } while (received < 0 && errno == EINTR);
  return received < 0 ? -1 : static_cast<int>(received);
}

bool wait_ready(int sockfd, Readiness readiness, long long timeout_us) {
  if (sockfd < 0) return false;
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + std::chrono::microseconds(timeout_us < 0 ? 0 : timeout_us);
  pollfd entry{};
  entry.fd = sockfd;
  entry.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
  for (;;) {
    timespec limit{};
    timespec *limit_pointer = nullptr;
    if (timeout_us >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - clock::now());
      if (left.count() < 0) left = std::chrono::nanoseconds(0);
      limit.tv_sec = static_cast<time_t>(left.count() / 1000000000);
      limit.tv_nsec = static_cast<long>(left.count() % 1000000000);
      limit_pointer = &limit;
    }
    entry.revents = 0;
    int ready = ppoll(&entry, 1, limit_pointer, nullptr);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return false;
    // A closed or failed connection counts as ready: the next call reports it.
    return (entry.revents & POLLNVAL) == 0;
  }
}

}  // namespace quv::platform
