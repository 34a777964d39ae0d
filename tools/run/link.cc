// Accepting takes one connection at a time with the library's timed accept, in short
// slices, so that a child that ends before it connects, or a stop request, is seen at once;
// each connection's peer address is checked before it is kept, and the three kept are put
// in the record's fields in their order of arrival. The library's listener takes every local
// address, so the record's listening socket is replaced by one bound to the address wanted.
// An answer is awaited with the library's bounded lookup,
// one wall-clock slice at a time: the thread sleeps in the receive until the answer comes (or
// spins first, for at most the scenario's spin_us), so the runner's CPU follows its own work.
// Between slices it looks at the stop request, the child and the data line's stop flag (a
// lost connection ends the slice at once); the slice is the library's receive time-out, the
// longest wait that is still one system call.
#include "run/link.h"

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
#include "run/sockets.h"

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

// How long a frame may go unacknowledged by a live host's system (a round trip, a delayed
// acknowledgement and room), in milliseconds.
constexpr unsigned kUnacknowledgedMs = 500;

// A listening socket on `address`:`port` (host byte order), made as the library makes its
// own (address reuse, kept from children, a backlog of 10); -1 when it cannot be bound.
int listen_on(std::uint32_t address, int port) {
  const int listener = sockets::open(AF_INET, SOCK_STREAM);
  if (listener < 0) return -1;
  sockets::allow_address_reuse(listener);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  at.sin_addr.s_addr = htonl(address);
  if (bind(listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
      listen(listener, 10) != 0) {
    sockets::close(listener);
    return -1;
  }
  return listener;
}

}  // namespace

Link::Link(const Component &component, int port, int spin_us)
    : spin_us_(spin_us),
      name_(component.name),
      in_list_(component.in_list),
      out_list_(component.out_list) {
  remote_ = component.kind == Kind::remote;
  const std::string address = remote_ ? component.remote_address : "127.0.0.1";
  allow_ = remote_ ? component.allow : std::vector<Network>{loopback_network()};
  // The library's record, made on a port of the system's choice, then given a listener of
  // the runner's own on the component's address: its socket is closed first, so that the
  // runner needs no more descriptors at once than the record alone.
  server_ = new_server_struct(0);
  if (!server_)
    throw std::runtime_error(std::string("cannot make a server record: ") + std::strerror(errno));
  sockets::close(server_->sockfd);
  server_->sockfd = -1;
  const int listener = listen_on(parse_address(address).value_or(0), port);
  if (listener < 0) {
    const std::string why = sockets::error_text(sockets::last_error());
    free_server_struct(server_);
    server_ = nullptr;
    throw std::runtime_error("cannot listen on " + address + ":" + std::to_string(port) + ": " +
                             why);
  }
  server_->sockfd = listener;
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  server_->port = port_;
  std::memcpy(&server_->address, &bound, sizeof server_->address);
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
  const bool connected = server_->ctl_sockfd != -1;
  if (child && !(remote_ && connected)) return "pid " + std::to_string(child->pid());
  if (!connected) return "not connected";
  return "at " + address_text(ntohl(server_->ctl_address.address));
}

int Link::accept_one(int ms, std::uint32_t *peer) {
  if (!accept_clients_connection_timed(server_, 0, 0, ms)) return -1;
  const int accepted = server_->ctl_sockfd;
  server_->ctl_sockfd = -1;
  *peer = ntohl(server_->ctl_address.address);
  return accepted;
}

Outcome Link::accept(double seconds, Child *child, const std::atomic<bool> &stop) {
  const auto start = Clock::now();
  int kept[3] = {-1, -1, -1};
  QuvSocketAddress addresses[3] = {};
  int count = 0;
  // Until all three are in the record, the connections kept so far are closed here.
  auto drop_kept = [&] {
    for (int i = 0; i < count; ++i) sockets::close(kept[i]);
    count = 0;
  };
  while (count < 3) {
    if (stop.load(std::memory_order_relaxed)) return drop_kept(), Outcome::interrupted;
    if (child && child->has_ended()) return drop_kept(), Outcome::ended;
    const double left = seconds - seconds_since(start);
    if (left <= 0) {
      drop_kept();
      if (child && child->wait_for_end(kEndAfterLossSeconds)) return Outcome::ended;
      return not_accepted();
    }
    std::uint32_t peer = 0;
    const int accepted = accept_one(std::min(100, static_cast<int>(left * 1000.0) + 1), &peer);
    if (accepted < 0) continue;
    const bool admitted = count == 0 ? admits(allow_, peer) : peer == ntohl(addresses[0].address);
    if (!admitted) {
      sockets::close(accepted);
      std::fprintf(
          stderr,
          "quv-run: component '%s': refused a connection from %s (%s); still "
          "waiting for the component\n",
          name_.c_str(), address_text(peer).c_str(),
          count == 0 ? "not admitted by its allow list" : "not its first connection's address");
      continue;
    }
    kept[count] = accepted;
    addresses[count] = server_->ctl_address;
    ++count;
  }
  server_->ctl_sockfd = kept[0];
  server_->ctl_address = addresses[0];
  server_->out_sockfd = kept[1];
  server_->out_address = addresses[1];
  server_->out_address_len = server_->ctl_address_len;
  server_->in_sockfd = kept[2];
  server_->in_address = addresses[2];
  server_->in_address_len = server_->ctl_address_len;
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

Reach Link::reach() const {
  const int control = server_->ctl_sockfd;
  const auto waited = control == -1 ? std::nullopt : sockets::unacknowledged_ms(control);
  if (!waited) return Reach::acknowledged;
  return *waited >= kUnacknowledgedMs ? Reach::unreachable : Reach::pending;
}

bool Link::reset_by_peer() const {
  for (const int connection : {server_->ctl_sockfd, server_->out_sockfd, server_->in_sockfd})
    if (connection != -1 && sockets::has_reset_error(connection)) return true;
  // The runner never reads its output connection, so a reset there is still to be read.
  return server_->out_sockfd != -1 && sockets::reset_waits_unread(server_->out_sockfd);
}

void Link::shut_control() const { sockets::shut_down(server_->ctl_sockfd); }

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
  if (sockets::closed_here_first(get_in_sockfd(server_)))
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
  if (sockets::out_of_descriptors())
    failure_ = std::string("could not be accepted: quv-run has no file descriptor left (") +
               std::strerror(errno) + ")";
  return Outcome::timed_out;
}

}  // namespace quv::run
