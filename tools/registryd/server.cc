// Accept loop of quv-registryd. The main thread waits on the listener in slices of at most
// kWaitSliceUs, so a stop request is seen within one slice; each accepted client gets a thread
// of its own, up to the configured bound, and a client beyond the bound is turned away at once
// with an error frame. A connection thread marks itself finished as its last act; the main
// thread joins finished threads as it goes and joins all of them before run() returns.
//
// Each connection holds one descriptor, so the bound is lowered to fit the process's
// descriptor limit: a client past the bound is always accepted and told it is busy, never left
// in the backlog. Should descriptors run out all the same (taken by something else), the
// spare descriptor is closed for one accept that turns the waiting client away.
#include "registryd/server.h"

#include <algorithm>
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
// Descriptors needed beside one per connection: the standard streams, the listener, the spare,
// and room for what the system opens on its own (the time zone file, the resolver).
constexpr int kDescriptorsBesideConnections = 16;

}  // namespace

Server::Server(const Options &options, Output &output) : options_(options), output_(output) {}

Server::~Server() {
  platform::close_socket(listener_);
  platform::close_spare_descriptor(spare_);
}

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
  connection_bound_ = options_.max_connections;
  descriptor_limit_ =
      platform::raise_descriptor_limit(connection_bound_ + kDescriptorsBesideConnections);
  if (descriptor_limit_ != -1)
    connection_bound_ =
        std::clamp(descriptor_limit_ - kDescriptorsBesideConnections, 1, connection_bound_);
  spare_ = platform::open_spare_descriptor();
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
      if (!turn_away_with_spare()) std::this_thread::sleep_for(kAcceptFailurePause);
      continue;
    }
    reap_finished();
    if (static_cast<int>(connections_.size()) >= connection_bound_) {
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

// Called right after a failed accept, whose error it reads. True when a client was turned away.
bool Server::turn_away_with_spare() {
  if (!platform::out_of_descriptors(platform::last_system_error())) return false;
  if (spare_ == -1) {
    // Lost on an earlier round (another descriptor took its place): try to get it back.
    spare_ = platform::open_spare_descriptor();
    return false;
  }
  platform::close_spare_descriptor(spare_);
  QuvSocketAddress peer{};
  int peer_length = sizeof(peer);
  const int sockfd = platform::accept_socket(listener_, &peer, &peer_length);
  if (sockfd != -1) turn_away(sockfd);
  spare_ = platform::open_spare_descriptor();
  return sockfd != -1;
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
