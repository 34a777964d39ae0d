// Accept loop of quv-registryd. The main thread waits on the listener in slices of at most
// kWaitSliceUs, so a stop request is seen within one slice; each accepted client gets a thread
// of its own, up to the configured bound, and a client beyond the bound is turned away at once
// with an error frame. A connection thread marks itself finished as its last act; the main
// thread joins finished threads as it goes and joins all of them before run() returns.
#include "registryd/server.h"

#include <chrono>
#include <system_error>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "registryd/connection.h"

namespace quv::registryd {
namespace platform = quv::platform;
namespace {

constexpr int kBacklog = 512;
// A failed accept (out of descriptors, say) leaves the listener readable; pausing keeps the
// loop from spinning until a connection ends and frees one.
constexpr auto kAcceptFailurePause = std::chrono::milliseconds(50);

}  // namespace

Server::Server(const Options &options, Output &output) : options_(options), output_(output) {}

Server::~Server() { platform::close_socket(listener_); }

bool Server::open(std::string *error) {
  std::uint32_t address = 0;
  if (!platform::resolve_ipv4(options_.address.c_str(), &address)) {
    *error = "cannot resolve address '" + options_.address + "'";
    return false;
  }
  QuvSocketAddress wanted{};
  wanted.family = platform::ipv4_family();
  wanted.port = platform::host_to_network_16(static_cast<std::uint16_t>(options_.port));
  wanted.address = address;
  listener_ = platform::open_tcp_socket();
  if (listener_ == -1 || !platform::set_listener_reuse(listener_) ||
      !platform::bind_socket(listener_, wanted) || !platform::listen_socket(listener_, kBacklog)) {
    *error = "cannot listen on " + format_peer(wanted) + " (system error " +
             std::to_string(platform::last_system_error()) + ")";
    platform::close_socket(listener_);
    listener_ = -1;
    return false;
  }
  bound_ = wanted;
  bound_.port =
      platform::host_to_network_16(static_cast<std::uint16_t>(platform::local_port(listener_)));
  return true;
}

std::string Server::bound_address() const { return format_peer(bound_); }

void Server::run(const std::atomic<bool> &stop) {
  while (!stop.load(std::memory_order_relaxed)) {
    reap_finished();
    if (!platform::wait_ready(listener_, platform::Readiness::readable, kWaitSliceUs)) continue;
    QuvSocketAddress peer{};
    int peer_length = sizeof(peer);
    const int sockfd = platform::accept_socket(listener_, &peer, &peer_length);
    if (sockfd == -1) {
      std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    reap_finished();
    if (static_cast<int>(connections_.size()) >= options_.max_connections) {
      turn_away(sockfd);
      continue;
    }
    start_connection(sockfd, peer, stop);
  }
  platform::close_socket(listener_);
  listener_ = -1;
  for (Connection &connection : connections_) connection.thread.join();
  connections_.clear();
}

void Server::start_connection(int sockfd, const QuvSocketAddress &peer,
                              const std::atomic<bool> &stop) {
  Connection &connection = connections_.emplace_back();
  try {
    connection.thread = std::thread([this, sockfd, peer, &stop, &connection] {
      serve_connection(sockfd, peer, options_.idle_timeout_ms, stop, output_);
      connection.finished.store(true, std::memory_order_release);
    });
  } catch (const std::system_error &) {
    // No thread to be had: the client is turned away like one beyond the bound.
    connections_.pop_back();
    turn_away(sockfd);
  }
}

void Server::reap_finished() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->finished.load(std::memory_order_acquire)) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace quv::registryd
