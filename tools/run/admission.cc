// See admission.h. The route lookup connects a UDP socket, which sends nothing but makes the
// system choose the source address it would use.
#include "run/admission.h"

#include <charconv>

#include "run/sockets.h"

namespace quv::run {
namespace {

std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

}  // namespace

bool Network::contains(std::uint32_t peer) const { return (peer & mask_of(prefix)) == address; }

std::optional<std::uint32_t> parse_address(const std::string &text) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return std::nullopt;
  return ntohl(parsed.s_addr);
}

std::optional<Network> parse_network(const std::string &text) {
  const auto slash = text.find('/');
  const auto address = parse_address(text.substr(0, slash));
  if (!address) return std::nullopt;
  int prefix = 32;
  if (slash != std::string::npos) {
    const char *first = text.data() + slash + 1, *last = text.data() + text.size();
    const auto [end, error] = std::from_chars(first, last, prefix);
    if (first == last || end != last || error != std::errc() || prefix < 0 || prefix > 32)
      return std::nullopt;
  }
  if ((*address & ~mask_of(prefix)) != 0) return std::nullopt;
  return Network{*address, prefix};
}

Network loopback_network() { return {0x7f000000u, 8}; }

std::string address_text(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

bool admits(const std::vector<Network> &allow, std::uint32_t peer) {
  for (const auto &network : allow)
    if (network.contains(peer)) return true;
  return false;
}

std::optional<std::uint32_t> local_address_towards(std::uint32_t host) {
  const int probe = sockets::open(AF_INET, SOCK_DGRAM);
  if (probe < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);  // any port: nothing is sent
  to.sin_addr.s_addr = htonl(host);
  sockaddr_in from{};
  socklen_t length = sizeof from;
  std::optional<std::uint32_t> found;
  if (connect(probe, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
      getsockname(probe, reinterpret_cast<sockaddr *>(&from), &length) == 0)
    found = ntohl(from.sin_addr.s_addr);
  sockets::close(probe);
  return found;
}

}  // namespace quv::run
