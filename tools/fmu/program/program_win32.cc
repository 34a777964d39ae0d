// See program_platform.h: the Windows forms. The probes' times are set with
// SIO_KEEPALIVE_VALS (the count of probes is the system's), the bound on unacknowledged data
// with TCP_MAXRT where the headers have it.
// winsock2.h first: it brings windows.h in its own order, which the others need.
#include <winsock2.h>

#include <mstcpip.h>
#include <shellapi.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/wide_text.h"
#include "program_platform.h"

namespace quv::fmu {

char **utf8_arguments(int argc, char **argv) {
  int count = 0;
  wchar_t **wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (!wide || count != argc) return argv;
  // Never freed: the arguments serve until the process ends.
  auto *arguments = new char *[static_cast<std::size_t>(count) + 1];
  for (int i = 0; i < count; ++i) {
    const std::string text = tools::narrow(wide[i]);
    arguments[i] = new char[text.size() + 1];
    text.copy(arguments[i], text.size());
    arguments[i][text.size()] = '\0';
  }
  arguments[count] = nullptr;
  LocalFree(wide);
  return arguments;
}

void flush_output_by_line() { std::setvbuf(stdout, nullptr, _IONBF, 0); }

// The C runtime gives EINVAL for a pipe whose reader is gone; the system's error tells it.
const char *output_error_text() {
  const DWORD failure = GetLastError();
  if (failure == ERROR_NO_DATA || failure == ERROR_BROKEN_PIPE) return std::strerror(EPIPE);
  return std::strerror(errno);
}

void watch_peer(int sockfd) {
  const auto socket = static_cast<SOCKET>(sockfd);
  tcp_keepalive probes{};
  probes.onoff = 1;
  probes.keepalivetime = kIdleBeforeProbeS * 1000;
  probes.keepaliveinterval = kProbeIntervalS * 1000;
  DWORD returned = 0;
  WSAIoctl(socket, SIO_KEEPALIVE_VALS, &probes, sizeof probes, nullptr, 0, &returned, nullptr,
           nullptr);
#ifdef TCP_MAXRT
  const DWORD seconds = kUnacknowledgedMs / 1000;
  setsockopt(socket, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char *>(&seconds),
             sizeof seconds);
#endif
}

}  // namespace quv::fmu
