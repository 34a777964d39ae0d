// See sockets.h: the Winsock calls. Sockets are made without handle inheritance, so that no
// child gets them (a child holding a copy of a connection would keep it open after the
// runner closed it); a listener takes its port exclusively; readiness is WSAPoll; the wake-up
// is a connected pair of loopback sockets, as Winsock polls nothing else.
#include "run/sockets.h"

#include <windows.h>

namespace quv::run::sockets {
namespace {

SOCKET native(int socket) { return static_cast<SOCKET>(static_cast<unsigned int>(socket)); }
int plain(SOCKET socket) { return socket == INVALID_SOCKET ? -1 : static_cast<int>(socket); }

bool set_non_blocking(SOCKET socket) {
  u_long on = 1;
  return ioctlsocket(socket, FIONBIO, &on) == 0;
}

void keep_from_children(SOCKET socket) {
  SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

}  // namespace

Use::Use() {
  WSADATA data;
  WSAStartup(MAKEWORD(2, 2), &data);
}

Use::~Use() { WSACleanup(); }

int open(int family, int type, bool non_blocking) {
  const SOCKET made = WSASocketW(family, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (made == INVALID_SOCKET) return -1;
  keep_from_children(made);
  if (non_blocking && !set_non_blocking(made)) {
    closesocket(made);
    return -1;
  }
  return plain(made);
}

int accept_non_blocking(int listener) {
  const SOCKET accepted = accept(native(listener), nullptr, nullptr);
  if (accepted == INVALID_SOCKET) return -1;
  keep_from_children(accepted);
  if (!set_non_blocking(accepted)) {
    closesocket(accepted);
    return -1;
  }
  return plain(accepted);
}

void close(int socket) { closesocket(native(socket)); }

void shut_down(int socket) { shutdown(native(socket), SD_BOTH); }

void allow_address_reuse(int socket) {
  const BOOL on = TRUE;
  setsockopt(native(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char *>(&on),
             sizeof on);
}

int last_error() { return WSAGetLastError(); }

std::string error_text(int error) {
  char text[512] = {};
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
  std::string message(text, length);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.'))
    message.pop_back();
  return message.empty() ? "socket error " + std::to_string(error) : message;
}

bool would_block(int error) { return error == WSAEWOULDBLOCK; }
bool interrupted(int error) { return error == WSAEINTR; }

long send_now(int socket, const char *data, std::size_t size) {
  return send(native(socket), data, static_cast<int>(size), 0);
}

long receive(int socket, char *data, std::size_t size) {
  return recv(native(socket), data, static_cast<int>(size), 0);
}

pollfd watch(int socket, short events) {
  pollfd watched{};
  watched.fd = native(socket);
  watched.events = events;
  return watched;
}

int poll(pollfd *fds, std::size_t count, int timeout_ms) {
  return WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

bool open_wake(int ends[2]) {
  ends[0] = ends[1] = -1;
  const int listener = open(AF_INET, SOCK_STREAM);
  if (listener < 0) return false;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof at;
  const int writer = open(AF_INET, SOCK_STREAM);
  bool made = writer >= 0 &&
              bind(native(listener), reinterpret_cast<sockaddr *>(&at), length) == 0 &&
              listen(native(listener), 1) == 0 &&
              getsockname(native(listener), reinterpret_cast<sockaddr *>(&at), &length) == 0 &&
              connect(native(writer), reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
  const int reader = made ? accept_non_blocking(listener) : -1;
  close(listener);
  made = made && reader >= 0 && set_non_blocking(native(writer));
  if (!made) {
    if (writer >= 0) close(writer);
    if (reader >= 0) close(reader);
    return false;
  }
  ends[0] = reader;
  ends[1] = writer;
  return true;
}

void send_wake(int write_end) {
  const char byte = 0;
  send(native(write_end), &byte, 1, 0);  // a full buffer already holds a wake-up
}

bool take_wakes(int read_end) {
  bool woken = false;
  char drained[64];
  while (recv(native(read_end), drained, sizeof drained, 0) > 0) woken = true;
  return woken;
}

void close_wake(int ends[2]) {
  for (int i = 0; i < 2; ++i)
    if (ends[i] >= 0) close(ends[i]);
}

std::optional<unsigned> unacknowledged_ms(int) { return std::nullopt; }

bool closed_here_first(int) { return false; }

bool has_reset_error(int socket) {
  int error = 0;
  int length = sizeof error;
  return getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&error),
                    &length) == 0 &&
         error == WSAECONNRESET;
}

bool reset_waits_unread(int socket) {
  pollfd watched = watch(socket, POLLIN);
  if (WSAPoll(&watched, 1, 0) <= 0) return false;
  char byte = 0;
  return recv(native(socket), &byte, 1, MSG_PEEK) == SOCKET_ERROR &&
         WSAGetLastError() == WSAECONNRESET;
}

bool out_of_descriptors() { return false; }

}  // namespace quv::run::sockets
