// POSIX helpers for tools and tests: the bound port of a socket, its blocking mode, and a plain
// TCP socket where Windows would make one without the overlapped attribute.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/platform.h"
#include "platform/tool_support.h"

namespace quv::platform {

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

// POSIX sockets have no overlapped attribute: an ordinary socket is the same thing.
int open_synchronous_tcp_socket() { return open_tcp_socket(); }

}  // namespace quv::platform
