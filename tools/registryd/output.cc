// Output lines of quv-registryd. A line is written and flushed under the lock in one call,
// so lines of concurrent registrations never interleave and a reader of a pipe sees each
// one as soon as it is made.
#include "registryd/output.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace quv::registryd {

std::string printable_text(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string printed;
  printed.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
      printed += "\\\\";
    } else if (byte >= 0x20 && byte < 0x7F) {
      printed += c;
    } else {
      printed += "\\x";
      printed += kHex[byte >> 4];
      printed += kHex[byte & 0xF];
    }
  }
  return printed;
}

std::string format_peer(const QuvSocketAddress &peer) {
  // Both fields are in network byte order: the bytes in memory are already in reading order.
  unsigned char address[4];
  unsigned char port[2];
  std::memcpy(address, &peer.address, sizeof(address));
  std::memcpy(port, &peer.port, sizeof(port));
  char text[32];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u:%u", address[0], address[1], address[2],
                address[3], static_cast<unsigned>(port[0] << 8 | port[1]));
  return text;
}

void Output::listening(const std::string &address) {
  write_line("quv-registryd listening on " + address);
}

void Output::registration(const QuvSocketAddress &peer, std::string_view description) {
  std::string line = format_peer(peer) + " " + printable_text(description);
  const std::time_t now = std::time(nullptr);
  std::lock_guard<std::mutex> guard(lock_);
  char stamp[32] = "0000-00-00 00:00:00";
  if (const std::tm *local = std::localtime(&now))
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", local);
  line.insert(0, std::string(stamp) + " ");
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void Output::write_line(const std::string &line) {
  std::lock_guard<std::mutex> guard(lock_);
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quv::registryd
