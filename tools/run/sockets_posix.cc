// See sockets.h: the POSIX calls. Sockets and pipes are made close-on-exec, so that no child
// inherits them; sends are MSG_NOSIGNAL; Linux's TCP_INFO tells what TCP knows.
#include <fcntl.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/sockets.h"

namespace quv::run::sockets {

int open(int family, int type, bool non_blocking) {
  return socket(family, type | SOCK_CLOEXEC | (non_blocking ? SOCK_NONBLOCK : 0), 0);
}

int accept_non_blocking(int listener) {
  return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

void close(int socket) { ::close(socket); }

void shut_down(int socket) { shutdown(socket, SHUT_RDWR); }

void allow_address_reuse(int socket) {
  const int on = 1;
  setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

int last_error() { return errno; }
std::string error_text(int error) { return std::strerror(error); }
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK; }
bool interrupted(int error) { return error == EINTR; }

long send_now(int socket, const char *data, std::size_t size) {
  return send(socket, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long receive(int socket, char *data, std::size_t size) { return recv(socket, data, size, 0); }

pollfd watch(int socket, short events) { return {socket, events, 0}; }

int poll(pollfd *fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

bool open_wake(int ends[2]) { return pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0; }

void send_wake(int write_end) {
  const char byte = 0;
  if (write(write_end, &byte, 1) < 0) {
    // A full pipe already holds a wake-up.
  }
}

bool take_wakes(int read_end) {
  bool woken = false;
  char drained[64];
  while (read(read_end, drained, sizeof drained) > 0) woken = true;
  return woken;
}

void close_wake(int ends[2]) {
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) ::close(ends[i]);
}

std::optional<unsigned> unacknowledged_ms(int socket) {
  tcp_info state{};
  socklen_t length = sizeof state;
  if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &state, &length) != 0 || state.tcpi_unacked == 0)
    return std::nullopt;
  return state.tcpi_last_data_sent;
}

bool closed_here_first(int socket) {
  tcp_info info{};
  socklen_t length = sizeof info;
  return getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
         (info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_FIN_WAIT2);
}

bool has_reset_error(int socket) {
  int error = 0;
  socklen_t length = sizeof error;
  return getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == ECONNRESET;
}

bool reset_waits_unread(int socket) {
  char byte = 0;
  return recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == -1 && errno == ECONNRESET;
}

bool out_of_descriptors() {
  const int spare = dup(STDERR_FILENO);
  if (spare >= 0) {
    ::close(spare);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

}  // namespace quv::run::sockets
