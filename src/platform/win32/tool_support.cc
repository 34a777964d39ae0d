// Windows helpers for tools and tests: the bound port of a socket and its blocking mode.
#include <winsock2.h>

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
  u_long non_blocking = blocking ? 0 : 1;
  return ioctlsocket(static_cast<SOCKET>(static_cast<unsigned int>(sockfd)), FIONBIO,
                     &non_blocking) == 0;
}

}  // namespace quv::platform
