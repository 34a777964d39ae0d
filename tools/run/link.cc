// Accepting waits on the listening socket in short slices, so that a child that ends before
// it connects, or a stop request, is seen at once; the three connections are then taken in
// order by the library's timed accept. Answers are looked up one 250 ms slice at a time for
// the same reason; between slices the data line's stop flag tells whether its receiver has
// stopped because the connection was lost.
#include "run/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace quv::run {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child that closed its connections is given this long to end, so that its exit status
// can be reported rather than only the lost connection.
constexpr double kEndAfterLossSeconds = 2.0;

}  // namespace

Link::Link(const Component &component, int port)
    : in_list_(component.in_list), out_list_(component.out_list) {
  server_ = new_server_struct(port);
  if (!server_) throw std::runtime_error("cannot listen on port " + std::to_string(port));
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(server_->sockfd, reinterpret_cast<sockaddr *>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  to_component_ = new_data(static_cast<int>(component.inputs.size()), in_list_.c_str(), 1);
  from_component_ = new_data(static_cast<int>(component.outputs.size()), out_list_.c_str(), 1);
  if (!to_component_ || !from_component_) throw std::runtime_error("out of memory");
}

Link::~Link() {
  free_dataline(answers_);  // before the server closes the socket it reads
  free_server_struct(server_);
  free_data(to_component_, 1);
  free_data(from_component_, 1);
}

std::string Link::who(const Child *child) const {
  if (child) return "pid " + std::to_string(child->pid());
  if (server_->ctl_sockfd == -1) return "not connected";
  char address[INET_ADDRSTRLEN] = "?";
  in_addr peer{};
  peer.s_addr = server_->ctl_address.address;
  inet_ntop(AF_INET, &peer, address, sizeof address);
  return "at " + std::string(address);
}

Outcome Link::accept(double seconds, Child *child, const std::atomic<bool> &stop) {
  const auto start = Clock::now();
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return Outcome::interrupted;
    if (child && child->has_ended()) return Outcome::ended;
    const double left = seconds - seconds_since(start);
    if (left <= 0) return Outcome::timed_out;
    pollfd listener{server_->sockfd, POLLIN, 0};
    if (poll(&listener, 1, 100) == 1) break;
  }
  const int left_ms = static_cast<int>((seconds - seconds_since(start)) * 1000.0) + 1;
  if (!accept_clients_connection_timed(server_, 1, 1, left_ms)) {
    if (child && child->wait_for_end(kEndAfterLossSeconds)) return Outcome::ended;
    return Outcome::timed_out;
  }
  answers_ = new_dataline(static_cast<int>(from_component_->count), out_list_.c_str());
  if (!answers_ || !init_dataline(answers_, get_in_sockfd(server_)))
    throw std::runtime_error("cannot start a data line");
  return Outcome::ok;
}

bool Link::send(double time, const std::vector<Value> &inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i)
    write_slot(to_component_, static_cast<int>(i), inputs[i]);
  set_time(to_component_, time);
  return send_data(get_out_sockfd(server_), to_component_) == 1;
}

bool Link::receiver_stopped() const { return get_dataline_stopped(answers_) == 1; }

Outcome Link::await(double time, double seconds, Child *child, const std::atomic<bool> &stop,
                    std::vector<Value> *outputs) {
  const auto start = Clock::now();
  for (;;) {
    if (get_data_at_time(answers_, time, 0, from_component_)) {
      remove_deprecated_data(answers_);
      outputs->clear();
      for (int i = 0; i < from_component_->count; ++i)
        outputs->push_back(read_slot(from_component_, i));
      return Outcome::ok;
    }
    if (stop.load(std::memory_order_relaxed)) return Outcome::interrupted;
    if (child && child->has_ended()) return Outcome::ended;
    if (receiver_stopped()) {
      if (child && child->wait_for_end(kEndAfterLossSeconds)) return Outcome::ended;
      return Outcome::lost;
    }
    if (seconds_since(start) >= seconds) return Outcome::timed_out;
  }
}

}  // namespace quv::run
