// The operating-system seam. Everything above it is portable C++; every #ifdef for the
// target lives below it, in posix/ and win32/. Sockets are plain ints, -1 for none.
#pragma once

#include <cstdint>
#include <string>

#include "quv/network.h"

namespace quv::platform {

// --- Sockets (socket.cc) ---------------------------------------------------------------

// Start and stop the socket layer: the platform's status, 0 on success.
int start_sockets();
int stop_sockets();

// A new TCP/IPv4 stream socket, close-on-exec, or -1.
int open_tcp_socket();
void close_socket(int sockfd);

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
// The first IPv4 address that host_name resolves to, in network byte order.
bool resolve_ipv4(const char *host_name, std::uint32_t *address);
// The local port a socket is bound to (host order), or -1.
int local_port(int sockfd);
// Switches a socket between blocking and non-blocking calls (the tests use it to fill a
// send buffer and to make an accept fail at once).
bool set_blocking(int sockfd, bool blocking);

std::uint16_t host_to_network_16(std::uint16_t value);
std::uint32_t host_to_network_32(std::uint32_t value);
// The IPv4 address family constant of the platform.
std::uint16_t ipv4_family();

// One send or receive call of at most count bytes: the count moved, 0 when the peer
// closed (receive), -1 on failure. A call interrupted by a signal is retried; a send
// never raises SIGPIPE.
int send_some(int sockfd, const void *buffer, int count);
int receive_some(int sockfd, void *buffer, int count);

enum class Readiness { readable, writable };
// Waits until the one socket is ready, at most timeout_us microseconds (negative: no
// limit). true only when the wait reports this socket ready; a time-out and a failed wait
// are both false.
bool wait_ready(int sockfd, Readiness readiness, long long timeout_us);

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

// --- Stop requests (interrupt.cc) ------------------------------------------------------

// Calls handler (from a signal handler or a console-control thread: it may only store to an
// atomic flag or similar) when the process is asked to stop: SIGINT and SIGTERM on POSIX,
// Ctrl-C, Ctrl-Break and console close on Windows.
void on_stop_request(void (*handler)());

}  // namespace quv::platform
