// The operating-system seam of the library. Everything above it is portable C++; every #ifdef
// for the target lives below it, in posix/ and win32/ (and address.cc). Sockets are plain
// ints, -1 for none. Helpers that only tools and tests need are in tool_support.h. It knows
// nothing of the library above it: the one type it shares with the public records, the socket
// address, has a header of its own beneath both.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

#include "quv/socket_address.h"

namespace quv::platform {

// --- Sockets (socket.cc) ---------------------------------------------------------------

// Start and stop the socket layer: the platform's status, 0 on success.
int start_sockets();
int stop_sockets();

// A new TCP/IPv4 stream socket, close-on-exec, or -1.
int open_tcp_socket();
void close_socket(int sockfd);
// Ends both directions of a connection without closing its descriptor: later reads on it
// report a closed connection, and the peer sees the close.
void shutdown_socket(int sockfd);

// Address-reuse option for a listener: SO_REUSEADDR on POSIX, SO_EXCLUSIVEADDRUSE on
// Windows, where SO_REUSEADDR would let another process bind the same port.
bool set_listener_reuse(int sockfd);
bool bind_socket(int sockfd, const QuvSocketAddress &address);
bool listen_socket(int sockfd, int backlog);
// Accepts one connection (blocking); fills the peer address and its length. Sets
// TCP_NODELAY and close-on-exec on the new socket. Returns it, or -1.
int accept_socket(int sockfd, QuvSocketAddress *peer, int *peer_length);
// Blocking connect; sets TCP_NODELAY on success.
bool connect_socket(int sockfd, const QuvSocketAddress &address);

// --- Addresses (address.cc) ------------------------------------------------------------

// The first IPv4 address that host_name resolves to, in network byte order.
bool resolve_ipv4(const char *host_name, std::uint32_t *address);
std::uint16_t host_to_network_16(std::uint16_t value);
std::uint16_t network_to_host_16(std::uint16_t value);
// The IPv4 address family constant of the platform.
std::uint16_t ipv4_family();

// --- Transfers (socket.cc) -------------------------------------------------------------

// One send or receive call of at most count bytes: the count moved, 0 when the peer
// closed (receive), -1 on failure. A call interrupted by a signal is retried; a send
// never raises SIGPIPE. These block while nothing can move, unless the socket's owner made it
// non-blocking: then they answer kWouldBlock, and the socket keeps its mode.
inline constexpr int kWouldBlock = -2;
int send_some(int sockfd, const void *buffer, int count);
int receive_some(int sockfd, void *buffer, int count);

// The same without blocking: kWouldBlock when nothing can move at once.
int send_now(int sockfd, const void *buffer, int count);
int receive_now(int sockfd, void *buffer, int count);
// The same right after a wait reported the socket ready for it: such a call cannot block, so
// no readiness test precedes it (on Windows, where one costs a call of its own).
int send_after_ready(int sockfd, const void *buffer, int count);
int receive_after_ready(int sockfd, void *buffer, int count);

// Takes a connected socket that the library made itself (a client's, an accepted one) into
// its own handling. On Windows it becomes non-blocking, so that an attempt to move bytes on it
// is a single call; send_some and receive_some still block on it. On POSIX every attempt is
// non-blocking per call already, and nothing changes.
void adopt_socket(int sockfd);

// --- Readiness (socket.cc) -------------------------------------------------------------

enum class Readiness { readable, writable };

// A wake-up that another thread can send to a wait on a socket, without touching that
// socket: an eventfd on Linux, a datagram socket sent to itself on Windows. Signalled
// wake-ups stay pending until drained, so one sent before the wait still ends it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker &) = delete;
  Waker &operator=(const Waker &) = delete;
  bool valid() const { return handle_ != -1; }
  void signal() const;
  void drain() const;
  int handle() const { return handle_; }

 private:
  int handle_ = -1;
};

enum class WaitResult { ready, woken, timed_out };
// Waits until sockfd is ready or waker is signalled, at most timeout_us (negative: no
// limit). A failed wait answers timed_out; a null waker waits on the socket alone.
WaitResult wait_ready_or_woken(int sockfd, Readiness readiness, const Waker *waker,
                               long long timeout_us);

// Waits until the one socket is ready, at most timeout_us microseconds (negative: no
// limit). true only when the wait reports this socket ready; a time-out and a failed wait
// are both false. A closed or failed connection counts as ready.
inline bool wait_ready(int sockfd, Readiness readiness, long long timeout_us) {
  return wait_ready_or_woken(sockfd, readiness, nullptr, timeout_us) == WaitResult::ready;
}

// --- Buffered reader's waits (reader_waits.cc) ------------------------------------------

// One receive of at most count bytes that blocks while nothing is there, unless the caller
// set the socket non-blocking: then kWouldBlock, and the socket keeps its mode. The count
// moved, 0 when the peer closed, -1 on failure; a call interrupted by a signal is retried.
int receive_waiting(int sockfd, void *buffer, int count);

// Sets the socket's own receive time-out (SO_RCVTIMEO), so that a receive that blocks ends
// by itself; the previous setting is stored for the caller to put back. false where the
// platform cannot (on Windows a receive that timed out leaves the socket unusable).
bool set_receive_timeout(int sockfd, long long timeout_us, long long *previous_us);

// One receive that waits at most timeout_us (negative: no limit) for bytes: the count moved,
// 0 when the peer closed, -1 on failure, kWouldBlock when nothing came in time. On Windows a
// socket that takes overlapped calls waits inside the receive itself (bytes already there cost
// that one call, where a readiness wait and a receive would be two); elsewhere a poll comes
// first. The socket keeps its mode.
int receive_within(int sockfd, void *buffer, int count, long long timeout_us);

// Whether a reader about to try a receive, and to wait for the socket when nothing is there,
// spares a call by waiting at once (the wait ends at once when bytes are there). On Windows:
// for a wait on the socket alone (receive_within tries inside its own call), and for any wait
// on a host's socket (an attempt there is a readiness test and a receive). Never on POSIX,
// where an attempt is one call and a wait one more.
bool waiting_spares_a_call(int sockfd, bool socket_alone);

enum class PairReadiness { first, second, none };
// Waits until either socket is readable, at most timeout_us (negative: no limit); when both
// are, `second`. A time-out and a failed wait are both `none`.
PairReadiness wait_either_readable(int first, int second, long long timeout_us);

// --- Threads (thread.cc) ---------------------------------------------------------------

// Starts body(argument) on a new thread; false when the system refuses one. The one place
// where the library's threads start, in an object file of its own, so that a test program
// can link its own definition and make starts fail.
bool start_thread(std::thread &thread, void (*body)(void *), void *argument);

// --- Process (process.cc) --------------------------------------------------------------

// The process's command line as one text: the program's path as started, then the
// arguments, separated by single blanks.
std::string command_line();
// The calling thread's last system error number (errno, GetLastError).
long last_system_error();

// --- Message boxes (dialog.cc) ---------------------------------------------------------

enum class BoxKind { message, question, error };
// Shows a modal box and blocks until it is answered: 1 for OK, 0 for Cancel, for a box
// closed without a choice, and when no box can be shown.
int show_box(BoxKind kind, const char *caption, const char *text);

}  // namespace quv::platform
