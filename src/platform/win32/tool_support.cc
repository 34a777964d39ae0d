// Windows helpers for tools and tests: the bound port of a socket and its blocking mode.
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

}  // namespace quv::platform
