// Accepting waits on the listening socket in short slices, so that a child that ends before
// it connects, or a stop request, is seen at once; the three connections are then taken in
// order by the library's timed accept. An answer is awaited with the library's bounded lookup,
// one wall-clock slice at a time: the thread sleeps in the receive until the answer comes (or
// spins first, for at most the scenario's spin_us), so the runner's CPU follows its own work.
// Between slices it looks at the stop request, the child and the data line's stop flag (a
// lost connection ends the slice at once); the slice is the library's receive time-out, the
// longest wait that is still one system call.
#include "run/link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "common/number_text.h"

namespace quv::run {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child that closed its connections is given this long to end, so that its exit status
// can be reported rather than only the lost connection.
constexpr double kEndAfterLossSeconds = 2.0;

// The longest wait of one lookup: a stop request, or a child that ended without closing its
// connections, is seen within this long.
constexpr int kSliceMs = 250;

int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, kSliceMs));
}

// Reads a value into the runner's own, reusing a text's storage.
void read_value(const QuvData *record, int index, Value *into) {
  if (record->types[index] != KVT_STRING) {
    *into = read_slot(record, index);  // a number: no storage of its own
    return;
  }
  const char *text = static_cast<const char *>(record->values[index]);
  if (auto *held = std::get_if<std::string>(into))
    held->assign(text);
  else
    into->emplace<std::string>(text);
}

}  // namespace

Link::Link(const Component &component, int port, int spin_us)
    : spin_us_(spin_us), in_list_(component.in_list), out_list_(component.out_list) {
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
    return not_accepted();
  }
  answers_ = new_dataline(static_cast<int>(from_component_->count), out_list_.c_str());
  if (!answers_ || !set_dataline_capacity(answers_, kAnswersAhead) ||
      !set_dataline_low_latency(answers_, spin_us_) ||
      !init_dataline(answers_, get_in_sockfd(server_))) {
    failure_ = std::string("could not be served: its data line did not start (") +
               std::strerror(errno) + ")";
    return Outcome::lost;
  }
  return Outcome::ok;
}

bool Link::send(double time, const std::vector<Value> &inputs) {
  for (std::size_t i = 0; i < inputs.size(); ++i)
    write_slot(to_component_, static_cast<int>(i), inputs[i]);
  set_time(to_component_, time);
  return send_data(get_out_sockfd(server_), to_component_) == 1;
}

bool Link::receiver_stopped() const { return get_dataline_stopped(answers_) == 1; }

void Link::read_outputs(std::vector<Value> *outputs) const {
  outputs->resize(static_cast<std::size_t>(from_component_->count));
  for (int i = 0; i < from_component_->count; ++i)
    read_value(from_component_, i, &(*outputs)[static_cast<std::size_t>(i)]);
}

Outcome Link::await(double time, double seconds, Child *child, const std::atomic<bool> &stop,
                    std::vector<Value> *outputs) {
  // A time-out of more than a year is taken as a year, which the clock can still add.
  const std::chrono::duration<double> wait(std::min(seconds, 3.2e7));
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  for (;;) {
    const int slice_ms = milliseconds_until(deadline);
    // The line releases the records before `time` itself, at its next turn.
    if (get_data_at_time_or_control(answers_, time, -1, slice_ms, from_component_) == 1) {
      read_outputs(outputs);
      return Outcome::ok;
    }
    if (stop.load(std::memory_order_relaxed)) return Outcome::interrupted;
    if (child && child->has_ended()) return Outcome::ended;
    if (receiver_stopped()) {
      if (child && child->wait_for_end(kEndAfterLossSeconds)) return Outcome::ended;
      return lost();
    }
    if (Clock::now() >= deadline) return timed_out(time);
    // The line has gone past `time` without its answer, which can no longer come (records
    // only go forward): the lookup answers at once, so the rest of the slice is slept.
    if (dataline_contains_data_at_time(answers_, time))
      std::this_thread::sleep_for(std::chrono::milliseconds(slice_ms));
  }
}

// The data line stops on a closed connection and on a frame it cannot read alike, and for a
// frame it shuts the connection down itself; TCP's state tells which side closed first: this
// one (FIN_WAIT1 or FIN_WAIT2: the line gave the frame up) or the component.
Outcome Link::lost() {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(get_in_sockfd(server_), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
      (info.tcpi_state == TCP_FIN_WAIT1 || info.tcpi_state == TCP_FIN_WAIT2))
    failure_ =
        "sent a frame that cannot be read (its length out of bounds, or the frame left "
        "unfinished)";
  return Outcome::lost;
}

// A component that answered with a record of another time is not silent: the line's newest
// record came after the last one looked up, yet before the time awaited (the dump's header,
// "Dataline asked:A, added:B", is the one public place that tells both).
Outcome Link::timed_out(double time) {
  char header[128];
  format_dataline(header, sizeof header - 1, answers_);
  double asked = -1.0, added = -1.0;
  if (std::sscanf(header, "Dataline asked:%lf, added:%lf", &asked, &added) == 2 && added > asked &&
      added < time - QUV_TIME_TOLERANCE)
    failure_ = "sent a record stamped t = " + tools::readable_time(added) +
               " s in answer to the one for t = " + tools::readable_time(time) +
               " s (an answer carries the time it answers)";
  return Outcome::timed_out;
}

// An accept that failed at once because the runner has no descriptor left is no time-out.
Outcome Link::not_accepted() {
  const int spare = dup(STDERR_FILENO);
  if (spare >= 0) {
    close(spare);
    return Outcome::timed_out;
  }
  if (errno == EMFILE || errno == ENFILE)
    failure_ = std::string("could not be accepted: quv-run has no file descriptor left (") +
               std::strerror(errno) + ")";
  return Outcome::timed_out;
}

}  // namespace quv::run
