// Windows Sockets 2.2: select on the one socket for readiness, SO_EXCLUSIVEADDRUSE on
// listeners, handles not inherited by child processes, TCP_NODELAY on every connection.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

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
  if (sockfd != -1) closesocket(to_socket(sockfd));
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
  int length = sizeof(native);
  if (getsockname(to_socket(sockfd), reinterpret_cast<sockaddr *>(&native), &length) != 0)
    return -1;
  return ntohs(native.sin_port);
}

bool set_blocking(int sockfd, bool blocking) {
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(to_socket(sockfd), FIONBIO, &non_blocking) == 0;
}

std::uint16_t host_to_network_16(std::uint16_t value) { return htons(value); }
std::uint32_t host_to_network_32(std::uint32_t value) { return htonl(value); }
std::uint16_t ipv4_family() { return AF_INET; }

int send_some(int sockfd, const void *buffer, int count) {
  int sent = send(to_socket(sockfd), static_cast<const char *>(buffer), count, 0);
  return sent == SOCKET_ERROR ? -1 : sent;
}

int receive_some(int sockfd, void *buffer, int count) {
  int received = recv(to_socket(sockfd), static_cast<char *>(buffer), count, 0);
  return received == SOCKET_ERROR ? -1 : received;
}

bool wait_ready(int sockfd, Readiness readiness, long long timeout_us) {
  if (sockfd == -1) return false;
  SOCKET sock = to_socket(sockfd);
  fd_set set;
  FD_ZERO(&set);
  FD_SET(sock, &set);
  timeval limit{};
  timeval *limit_pointer = nullptr;
  if (timeout_us >= 0) {
    limit.tv_sec = static_cast<long>(timeout_us / 1000000);
    limit.tv_usec = static_cast<long>(timeout_us % 1000000);
    limit_pointer = &limit;
  }
  int ready = readiness == Readiness::readable ? select(0, &set, nullptr, nullptr, limit_pointer)
                                               : select(0, nullptr, &set, nullptr, limit_pointer);
  return ready == 1 && FD_ISSET(sock, &set);
}

}  // namespace quv::platform
