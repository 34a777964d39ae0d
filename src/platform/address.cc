// Address resolution and byte-order conversion, the same on both targets: only the headers
// that declare getaddrinfo differ.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "platform/platform.h"

namespace quv::platform {

bool resolve_ipv4(const char *host_name, std::uint32_t *address) {
  if (!host_name) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host_name, nullptr, &hints, &found) != 0 || !found) return false;
  *address = reinterpret_cast<sockaddr_in *>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return true;
}

// Network order is big-endian: the high byte first in memory, whatever the host's order.
std::uint16_t host_to_network_16(std::uint16_t value) {
  const unsigned char bytes[2] = {static_cast<unsigned char>(value >> 8),
                                  static_cast<unsigned char>(value & 0xFF)};
  std::uint16_t result;
  static_assert(sizeof(result) == sizeof(bytes));
  std::memcpy(&result, bytes, sizeof(result));
  return result;
}

std::uint16_t network_to_host_16(std::uint16_t value) {
  unsigned char bytes[2];
  std::memcpy(bytes, &value, sizeof(bytes));
  return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

std::uint16_t ipv4_family() { return AF_INET; }

}  // namespace quv::platform
