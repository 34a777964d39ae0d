// The set of the library's own non-blocking sockets (see own_sockets.h). A handle leaves the
// set when the library closes it or a tool switches it back to blocking, so that a handle
// number that Windows hands out again is never taken for one of them.
#include "own_sockets.h"

#include <mutex>
#include <unordered_set>

namespace quv::platform::win32 {
namespace {

std::mutex own_lock;

std::unordered_set<SOCKET> &own_sockets() {
  static std::unordered_set<SOCKET> sockets;
  return sockets;
}

}  // namespace

void remember_own_socket(SOCKET sock) {
  std::lock_guard<std::mutex> hold(own_lock);
  own_sockets().insert(sock);
}

void forget_own_socket(SOCKET sock) {
  std::lock_guard<std::mutex> hold(own_lock);
  own_sockets().erase(sock);
}

bool is_own_socket(SOCKET sock) {
  std::lock_guard<std::mutex> hold(own_lock);
  return own_sockets().count(sock) != 0;
}

}  // namespace quv::platform::win32
