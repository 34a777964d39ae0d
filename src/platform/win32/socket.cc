// Windows Sockets 2.2: select on the one socket for readiness, SO_EXCLUSIVEADDRUSE on
// listeners, handles not inherited by child processes, TCP_NODELAY on every connection.
// Winsock has no per-call non-blocking flag, and every call is costly (under Wine a trip to
// the Wine server): the library's own connections are non-blocking (own_sockets.h), so an
// attempt on them is one call; on a host's socket an attempt is a zero-time select and the
// call, except right after a wait reported the socket ready. The blocking calls block on both
// kinds, as their callers expect.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "own_sockets.h"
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

SOCKET to_socket(int sockfd) { return static_cast<SOCKET>(static_cast<unsigned int>(sockfd)); }

void set_no_delay(SOCKET sock) {
  BOOL one = TRUE;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof(one));
}

void set_not_inherited(SOCKET sock) {
  SetHandleInformation(reinterpret_cast<HANDLE>(sock), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

int start_sockets() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data);
}

int stop_sockets() { return WSACleanup(); }

int open_tcp_socket() {
  SOCKET sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock == INVALID_SOCKET) return -1;
  set_not_inherited(sock);
  return static_cast<int>(sock);
}

void close_socket(int sockfd) {
  if (sockfd == -1) return;
  win32::forget_own_socket(to_socket(sockfd));
  closesocket(to_socket(sockfd));
}

void adopt_socket(int sockfd) {
  u_long non_blocking = 1;
  if (sockfd != -1 && ioctlsocket(to_socket(sockfd), FIONBIO, &non_blocking) == 0)
    win32::remember_own_socket(to_socket(sockfd));
}

void shutdown_socket(int sockfd) {
  if (sockfd != -1) shutdown(to_socket(sockfd), SD_BOTH);
}

bool set_listener_reuse(int sockfd) {
  BOOL one = TRUE;
  return setsockopt(to_socket(sockfd), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                    reinterpret_cast<const char *>(&one), sizeof(one)) == 0;
}

bool bind_socket(int sockfd, const QuvSocketAddress &address) {
  sockaddr_in native = to_native(address);
  return bind(to_socket(sockfd), reinterpret_cast<sockaddr *>(&native), sizeof(native)) == 0;
}

bool listen_socket(int sockfd, int backlog) { return listen(to_socket(sockfd), backlog) == 0; }

int accept_socket(int sockfd, QuvSocketAddress *peer, int *peer_length) {
  sockaddr_in native{};
  int length = sizeof(native);
  SOCKET accepted = accept(to_socket(sockfd), reinterpret_cast<sockaddr *>(&native), &length);
  if (accepted == INVALID_SOCKET) return -1;
  set_no_delay(accepted);
  set_not_inherited(accepted);
  if (peer) std::memcpy(peer, &native, sizeof(*peer));
  if (peer_length) *peer_length = length;
  return static_cast<int>(accepted);
}

bool connect_socket(int sockfd, const QuvSocketAddress &address) {
  sockaddr_in native = to_native(address);
  SOCKET sock = to_socket(sockfd);
  if (connect(sock, reinterpret_cast<sockaddr *>(&native), sizeof(native)) != 0) return false;
  set_no_delay(sock);
  return true;
}

namespace {

// A non-blocking socket answers WSAEWOULDBLOCK where a blocking one would block.
int failure_result() { return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1; }

int send_once(int sockfd, const void *buffer, int count) {
  const int sent = send(to_socket(sockfd), static_cast<const char *>(buffer), count, 0);
  return sent == SOCKET_ERROR ? failure_result() : sent;
}

int receive_once(int sockfd, void *buffer, int count) {
  const int received = recv(to_socket(sockfd), static_cast<char *>(buffer), count, 0);
  return received == SOCKET_ERROR ? failure_result() : received;
}

}  // namespace

// The library's own sockets block here as a blocking socket would: they wait for readiness
// whenever there is nothing to move. A host's socket is left to its own mode.
int send_some(int sockfd, const void *buffer, int count) {
  for (;;) {
    const int sent = send_once(sockfd, buffer, count);
    if (sent != kWouldBlock || !win32::is_own_socket(to_socket(sockfd))) return sent;
    if (!wait_ready(sockfd, Readiness::writable, -1)) return -1;
  }
}

// On the library's own sockets the wait comes first: a blocking receive is mostly asked for
// what has not come yet (the answer to a frame just sent), and an attempt would be one call
// more.
int receive_some(int sockfd, void *buffer, int count) {
  if (sockfd == -1 || !win32::is_own_socket(to_socket(sockfd)))
    return receive_once(sockfd, buffer, count);
  for (;;) {
    if (!wait_ready(sockfd, Readiness::readable, -1)) return -1;
    const int received = receive_once(sockfd, buffer, count);
    if (received != kWouldBlock) return received;
  }
}

namespace {

// select on the socket and, when given, the waker's socket; WSAEventSelect would switch the
// caller's socket to non-blocking mode, select leaves it as it is.
WaitResult select_ready(int sockfd, Readiness readiness, int wake_sockfd, long long timeout_us) {
  if (sockfd == -1) return WaitResult::timed_out;
  SOCKET sock = to_socket(sockfd);
  fd_set wanted;
  fd_set woken;
  FD_ZERO(&wanted);
  FD_ZERO(&woken);
  FD_SET(sock, &wanted);
  if (wake_sockfd != -1) FD_SET(to_socket(wake_sockfd), &woken);
  timeval limit{};
  timeval *limit_pointer = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit_pointer = &limit;
  }
  fd_set *read_set = &woken;
  fd_set *write_set = nullptr;
  if (readiness == Readiness::readable) {
    if (wake_sockfd != -1) FD_SET(to_socket(wake_sockfd), &wanted);
    read_set = &wanted;
  } else {
    write_set = &wanted;
    if (wake_sockfd == -1) read_set = nullptr;
  }
  const int ready = select(0, read_set, write_set, nullptr, limit_pointer);
  if (ready <= 0) return WaitResult::timed_out;
  if (wake_sockfd != -1 && FD_ISSET(to_socket(wake_sockfd), read_set)) return WaitResult::woken;
  return FD_ISSET(sock, &wanted) ? WaitResult::ready : WaitResult::timed_out;
}

}  // namespace

WaitResult wait_ready_or_woken(int sockfd, Readiness readiness, const Waker *waker,
                               long long timeout_us) {
  return select_ready(sockfd, readiness, waker ? waker->handle() : -1, timeout_us);
}

namespace {

// Whether the socket could move a byte at once: 1 yes, 0 no, -1 when it cannot be waited on.
int ready_now(int sockfd, Readiness readiness) {
  if (sockfd == -1) return -1;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(to_socket(sockfd), &set);
  timeval none{};
  const int ready = readiness == Readiness::readable ? select(0, &set, nullptr, nullptr, &none)
                                                     : select(0, nullptr, &set, nullptr, &none);
  return ready == SOCKET_ERROR ? -1 : ready > 0 ? 1 : 0;
}

}  // namespace

// Switching a host's socket to non-blocking mode would change it for the host: a zero-time
// select comes first on those instead. The library's own sockets are non-blocking already.
int send_now(int sockfd, const void *buffer, int count) {
  if (sockfd != -1 && !win32::is_own_socket(to_socket(sockfd))) {
    const int ready = ready_now(sockfd, Readiness::writable);
    if (ready <= 0) return ready == 0 ? kWouldBlock : -1;
  }
  return send_once(sockfd, buffer, count);
}

int receive_now(int sockfd, void *buffer, int count) {
  if (sockfd != -1 && !win32::is_own_socket(to_socket(sockfd))) {
    const int ready = ready_now(sockfd, Readiness::readable);
    if (ready <= 0) return ready == 0 ? kWouldBlock : -1;
  }
  return receive_once(sockfd, buffer, count);
}

// A wait has just reported the socket ready, so the call cannot block: no select before it.
int send_after_ready(int sockfd, const void *buffer, int count) {
  return send_once(sockfd, buffer, count);
}

int receive_after_ready(int sockfd, void *buffer, int count) {
  return receive_once(sockfd, buffer, count);
}

// A datagram socket bound to a loopback port and connected to itself: a signal is one
// datagram, which makes it readable until drained.
Waker::Waker() {
  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET) return;
  set_not_inherited(sock);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof(self);
  u_long non_blocking = 1;
  if (bind(sock, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0 ||
      getsockname(sock, reinterpret_cast<sockaddr *>(&self), &length) != 0 ||
      connect(sock, reinterpret_cast<sockaddr *>(&self), sizeof(self)) != 0 ||
      ioctlsocket(sock, FIONBIO, &non_blocking) != 0) {
    closesocket(sock);
    return;
  }
  handle_ = static_cast<int>(sock);
}

Waker::~Waker() {
  if (handle_ != -1) closesocket(to_socket(handle_));
}

void Waker::signal() const {
  const char one = 1;
  if (handle_ != -1) send(to_socket(handle_), &one, 1, 0);
}

void Waker::drain() const {
  char sink[64];
  if (handle_ == -1) return;
  while (recv(to_socket(handle_), sink, sizeof(sink), 0) > 0) {
  }
}

}  // namespace quv::platform
