// Platform helpers for the programs shipped beside the library (quv-registryd) and for the
// tests: nothing in the library calls them, so they live in a helper library of their own.
#pragma once

namespace quv::platform {

// The local port a socket is bound to (host order), or -1.
int local_port(int sockfd);
// Switches a socket between blocking and non-blocking calls (the tests use it to fill a
// send buffer and to make an accept fail at once).
bool set_blocking(int sockfd, bool blocking);
// A TCP socket whose calls are never overlapped (on Windows made without the overlapped
// attribute, so that an overlapped call on it would block as a plain one); elsewhere an
// ordinary TCP socket. -1 on failure.
int open_synchronous_tcp_socket();

// Calls handler (from a signal handler or a console-control thread: it may only store to an
// atomic flag or similar) when the process is asked to stop: SIGINT and SIGTERM on POSIX,
// Ctrl-C, Ctrl-Break and console close on Windows.
void on_stop_request(void (*handler)());

// --- The process's descriptors and its end (descriptors_and_exit.cc) ----------------------

// How many descriptors the process may hold, after raising its soft limit toward wanted (never
// above the hard limit); -1 where no such limit bounds sockets (Windows, or an unlimited one).
int raise_descriptor_limit(int wanted);

// A descriptor held in reserve (of /dev/null), so that a process out of descriptors can still
// accept a waiting client to turn it away: close it for that one accept, then open it again.
// On Windows, where sockets have no per-process limit, it holds nothing.
int open_spare_descriptor();
void close_spare_descriptor(int descriptor);
// Whether a failed accept's system error says that descriptors ran out.
bool out_of_descriptors(long system_error);

// Keeps SIGINT and SIGTERM off the calling thread, so that their handler never interrupts a
// write it makes (POSIX; on Windows stop requests arrive on a thread of their own anyway).
void keep_stop_signals_off_this_thread();

// Ends the process at once with status: no exit handlers, no flush of the standard streams.
[[noreturn]] void end_process_now(int status);

}  // namespace quv::platform
