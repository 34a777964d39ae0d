// Windows helpers for tools and tests: the bound port of a socket, its blocking mode, and a
// socket made without the overlapped attribute.
#include <winsock2.h>

#include "own_sockets.h"
#include "platform/tool_support.h"

namespace quv::platform {

int local_port(int sockfd) {
  sockaddr_in native{};
  int length = sizeof(native);
  if (getsockname(static_cast<SOCKET>(static_cast<unsigned int>(sockfd)),
                  reinterpret_cast<sockaddr *>(&native), &length) != 0)
    return -1;
  return ntohs(native.sin_port);
}

bool set_blocking(int sockfd, bool blocking) {
  const auto sock = static_cast<SOCKET>(static_cast<unsigned int>(sockfd));
  u_long non_blocking = blocking ? 0 : 1;
  if (ioctlsocket(sock, FIONBIO, &non_blocking) != 0) return false;
  // Whoever sets the mode owns it from now on: the library leaves the socket as set.
  win32::forget_own_socket(sock);
  return true;
}

int open_synchronous_tcp_socket() {
  const SOCKET sock = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
  return sock == INVALID_SOCKET ? -1 : static_cast<int>(sock);
}

}  // namespace quv::platform
