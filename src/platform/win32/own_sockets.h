// The library's own sockets on Windows: connected sockets that the library made (a client's,
// an accepted one) and switched to non-blocking mode, so that an attempt to move bytes is one
// call with no readiness test before it. Every other socket is the host's and is used in the
// mode the host set. Any thread may ask; one lock guards the set, never held across a call
// into Winsock.
#pragma once

#include <winsock2.h>

namespace quv::platform::win32 {

void remember_own_socket(SOCKET sock);
void forget_own_socket(SOCKET sock);
bool is_own_socket(SOCKET sock);

}  // namespace quv::platform::win32
