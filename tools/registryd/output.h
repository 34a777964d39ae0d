// The daemon's standard output: the listening line and one line per registration. Every
// connection thread prints through one Output, whose lock keeps each line whole.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "quv/network.h"

namespace quv::registryd {

// The description as printed: printable ASCII kept, a backslash doubled, every other byte
// (control characters, DEL, bytes above 127) written as \xHH.
std::string printable_text(std::string_view text);

// "a.b.c.d:port" of an IPv4 socket address.
std::string format_peer(const QuvSocketAddress &peer);

class Output {
 public:
  // "quv-registryd listening on a.b.c.d:port".
  void listening(const std::string &address);
  // "<YYYY-MM-DD HH:MM:SS> <peer> <description>", local time.
  void registration(const QuvSocketAddress &peer, std::string_view description);

 private:
  void write_line(const std::string &line);
  std::mutex lock_;  // also serialises std::localtime, whose result is shared
};

}  // namespace quv::registryd
