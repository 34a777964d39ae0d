// See program_platform.h: the POSIX forms.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "program_platform.h"

namespace quv::fmu {

char **utf8_arguments(int /*argc*/, char **argv) { return argv; }

void flush_output_by_line() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

const char *output_error_text() { return std::strerror(errno); }

void watch_peer(int sockfd) {
  const int on = 1;
  setsockopt(sockfd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPIDLE, &kIdleBeforeProbeS, sizeof kIdleBeforeProbeS);
  setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPINTVL, &kProbeIntervalS, sizeof kProbeIntervalS);
  setsockopt(sockfd, IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes);
  setsockopt(sockfd, IPPROTO_TCP, TCP_USER_TIMEOUT, &kUnacknowledgedMs, sizeof kUnacknowledgedMs);
}

}  // namespace quv::fmu
