// quv-run's own socket calls beyond the library's interface (its listeners, the live page's
// server, the route lookup, what TCP knows of a connection), on POSIX and on Winsock alike:
// the system's headers for addresses and readiness, and the calls whose forms differ (closing,
// inheritance, non-blocking mode, errors, polling, a wake-up for a poll). Sockets are ints as
// the library's records hold them. sockets_posix.cc and sockets_win32.cc implement it; any
// thread may call it.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cstddef>
#include <optional>
#include <string>

namespace quv::run::sockets {

// The socket layer held for as long as the object lives: Winsock's start and cleanup, whose
// last cleanup closes every socket of the process (nothing on POSIX). A user of sockets that
// may outlive the run's own hold (the live page's server) holds one of its own.
class Use {
 public:
#ifdef _WIN32
  Use();
  ~Use();
#else
  Use() = default;
#endif
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
};

// A socket of the family and type that no child inherits, non-blocking when asked; -1 when
// none can be made (last_error says why).
int open(int family, int type, bool non_blocking = false);
// Accepts a waiting connection as a non-blocking socket that no child inherits; -1 when none.
int accept_non_blocking(int listener);
void close(int socket);
// Shuts both directions down, the socket kept.
void shut_down(int socket);
// Binding a listener to a port that connections in TIME_WAIT still name, and never sharing a
// port with another process's listener (SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on Windows).
void allow_address_reuse(int socket);

// The calling thread's last socket error, and its text.
int last_error();
std::string error_text(int error);
bool would_block(int error);
bool interrupted(int error);

// Sends what the socket takes now, never blocking nor raising SIGPIPE; the count, or -1.
long send_now(int socket, const char *data, std::size_t size);
// Receives what is there; the count, 0 at the end, or -1.
long receive(int socket, char *data, std::size_t size);

pollfd watch(int socket, short events);
// Waits for the readiness of `fds`; the count ready, 0 on time-out, -1 on failure.
int poll(pollfd *fds, std::size_t count, int timeout_ms);

// A pair whose write end makes a poll on the read end return: a pipe, or a connected pair
// of loopback sockets on Windows. Both ends non-blocking; false when it cannot be made.
bool open_wake(int ends[2]);
void send_wake(int write_end);
// Takes every wake-up sent so far; true when there was one.
bool take_wakes(int read_end);
void close_wake(int ends[2]);

// How long a connected socket's oldest unacknowledged data has waited, in milliseconds;
// empty when everything sent is acknowledged or the system does not tell (Windows).
std::optional<unsigned> unacknowledged_ms(int socket);
// Whether this side closed the connection first (FIN_WAIT1 or FIN_WAIT2; never known on
// Windows).
bool closed_here_first(int socket);
// Whether the peer reset the connection, as the socket's pending error says; and whether a
// reset waits behind what the runner never reads (a peek that reads nothing).
bool has_reset_error(int socket);
bool reset_waits_unread(int socket);
// Whether the process has run out of descriptors (never on Windows, whose sockets have no
// per-process limit); errno then names the limit.
bool out_of_descriptors();

}  // namespace quv::run::sockets
