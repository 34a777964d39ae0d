// Who may connect to a component's listener: the networks of a remote component's `allow`
// (addresses or CIDR networks, IPv4), or loopback for the components the runner starts
// itself. Also the runner's own address towards a host, which `{host}` in a remote's
// launch command becomes. Plain values, used from the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quv::run {

struct Network {
  std::uint32_t address = 0;  // host byte order, host bits cleared
  int prefix = 32;            // leading bits that must match

  bool contains(std::uint32_t peer) const;  // peer in host byte order
};

// "10.0.0.2" (a /32) or "10.0.0.0/24"; nullopt for anything else, or host bits set below
// the prefix ("10.0.0.1/24" names an address and a network at once, so it is refused).
std::optional<Network> parse_network(const std::string &text);
// 127.0.0.0/8.
Network loopback_network();
// Dotted text of an address in host byte order.
std::string address_text(std::uint32_t address);
std::optional<std::uint32_t> parse_address(const std::string &text);

bool admits(const std::vector<Network> &allow, std::uint32_t peer);

// The local address the system would send from towards `host` (a route lookup, nothing is
// sent); nullopt when there is no route.
std::optional<std::uint32_t> local_address_towards(std::uint32_t host);

}  // namespace quv::run
