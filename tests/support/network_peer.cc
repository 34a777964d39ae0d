#include "support/network_peer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/platform.h"
#include "support/loopback.h"

namespace quv::test {
namespace platform = quv::platform;

FixedPortListener::FixedPortListener(int port) {
  platform::start_sockets();
  sockfd_ = platform::open_tcp_socket();
  if (sockfd_ == -1 || !platform::set_listener_reuse(sockfd_) ||
      !platform::bind_socket(sockfd_, loopback_address(port)) ||
      !platform::listen_socket(sockfd_, 64)) {
    platform::close_socket(sockfd_);
    platform::stop_sockets();
    throw std::runtime_error("cannot listen on the fixed loopback port");
  }
}

FixedPortListener::~FixedPortListener() {
  platform::close_socket(sockfd_);
  platform::stop_sockets();
}

int FixedPortListener::accept(int timeout_ms) {
  if (!platform::wait_ready(sockfd_, platform::Readiness::readable, timeout_ms * 1000LL)) return -1;
  return platform::accept_socket(sockfd_, nullptr, nullptr);
}

int unused_port() {
  Listener listener;
  return listener.port();
}

std::size_t fill_send_buffer(int sockfd) {
  static const Bytes chunk(4096, 0x5A);
  std::size_t queued = 0;
  if (!platform::set_blocking(sockfd, false)) throw std::runtime_error("cannot unblock socket");
  for (;;) {
    int sent = platform::send_some(sockfd, chunk.data(), static_cast<int>(chunk.size()));
    if (sent <= 0) break;
    queued += static_cast<std::size_t>(sent);
  }
  platform::set_blocking(sockfd, true);
  return queued;
}

bool set_blocking(int sockfd, bool blocking) { return platform::set_blocking(sockfd, blocking); }

int bound_port(int sockfd) { return platform::local_port(sockfd); }

PacedWriter::PacedWriter(int sockfd, Bytes bytes, std::size_t chunk,
                         std::chrono::milliseconds pause) {
  thread_ = std::thread([this, sockfd, bytes = std::move(bytes), chunk, pause] {
    bool ok = true;
    for (std::size_t at = 0; at < bytes.size() && ok; at += chunk) {
      std::size_t count = std::min(chunk, bytes.size() - at);
      ok = write_all(sockfd, bytes.data() + at, count);
      std::this_thread::sleep_for(pause);
    }
    ok_ = ok;
  });
}

PacedWriter::~PacedWriter() {
  if (thread_.joinable()) thread_.join();
}

bool PacedWriter::finish() {
  if (thread_.joinable()) thread_.join();
  return ok_;
}

}  // namespace quv::test
