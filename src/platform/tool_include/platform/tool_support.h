// Platform helpers for the programs shipped beside the library (quv-registryd) and for the
// tests: nothing in the library calls them, so they live in a helper library of their own.
#pragma once

namespace quv::platform {

// The local port a socket is bound to (host order), or -1.
int local_port(int sockfd);
// Switches a socket between blocking and non-blocking calls (the tests use it to fill a
// send buffer and to make an accept fail at once).
bool set_blocking(int sockfd, bool blocking);

// Calls handler (from a signal handler or a console-control thread: it may only store to an
// atomic flag or similar) when the process is asked to stop: SIGINT and SIGTERM on POSIX,
// Ctrl-C, Ctrl-Break and console close on Windows.
void on_stop_request(void (*handler)());

}  // namespace quv::platform
