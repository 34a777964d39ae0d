// One client connection of quv-registryd, served on a thread of its own: it reads text
// frames, prints and acknowledges each one, and ends when the client closes, misbehaves or
// stays silent too long, or when the daemon is asked to stop.
#pragma once

#include <atomic>
#include <cstdint>

#include "quv/network.h"
#include "registryd/output.h"

namespace quv::registryd {

// Codes carried by the daemon's error frames.
inline constexpr std::int32_t kBadFrameCode = 100;  // malformed or unexpected frame
inline constexpr std::int32_t kBusyCode = 101;      // too many connections

// Every wait of the daemon is cut into slices of at most this long, so that a stop request
// is noticed within one slice.
inline constexpr long long kWaitSliceUs = 200000;

// Serves the client on sockfd until the connection ends, then closes sockfd. Each frame must
// arrive whole within idle_timeout_ms of the connection's start or of the previous
// acknowledgement. Returns within one wait slice (plus a bounded linger) once stop is set.
void serve_connection(int sockfd, const QuvSocketAddress &peer, int idle_timeout_ms,
                      const std::atomic<bool> &stop, Output &output);

// Answers a client that cannot be served now with an error frame carrying kBusyCode, drops
// what the client has already sent (without waiting for more), and closes sockfd.
void turn_away(int sockfd);

}  // namespace quv::registryd
