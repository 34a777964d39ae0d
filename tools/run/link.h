// The runner's side of one connected component (FMU, command or remote): a listening
// server (on loopback for a component the runner starts, on the scenario's address for a
// remote), the component's three connections accepted in order from an admitted peer, the record of
// its inputs sent on the output connection, and a data line that collects its answers from the
// input connection. Built on the library's public interface alone. Used from the main thread; the
// data line's receiver thread is the library's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "quv/quv.h"
#include "run/admission.h"
#include "run/children.h"
#include "run/scenario.h"

namespace quv::run {

enum class Outcome { ok, timed_out, lost, ended, interrupted };
enum class Reach { acknowledged, pending, unreachable };

// The most answers a component's data line holds beyond the step the runner awaits. A
// component that streams further ahead is not read until the runner catches up: its frames
// wait in the connection's buffers and TCP holds its sends back.
inline constexpr int kAnswersAhead = 256;

class Link {
 public:
  // Listens on `port` (0: a free port of the system's choice), on 127.0.0.1 or, for a remote,
  // on its `address`; throws std::runtime_error when it cannot. `spin_us` is the low-latency
  // spin of the data line (0: none).
  Link(const Component &component, int port, int spin_us = 0);
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link();

  int port() const { return port_; }
  QuvServer *server() const { return server_; }
  // "pid N" for a child, "at ADDRESS" for a remote once it connected (also when the runner
  // started it with its launch command).
  std::string who(const Child *child) const;

  // Whether the component's host has acknowledged what was sent on the control connection
  // (a pause, the terminate). A frame left unacknowledged for half a second means that the
  // host vanished or its link is down: a live host's system acknowledges within a round
  // trip, whatever its process does.
  Reach reach() const;
  // Whether the component's connections were reset rather than closed: its process was
  // killed while data waited for it, or its host restarted (an orderly close, also that of a
  // process killed with nothing unread, is a close).
  bool reset_by_peer() const;
  // Shuts the control connection, so that the controller no longer waits on it.
  void shut_control() const;
  // Waits up to `seconds` for the three connections, watching the child (null for a remote
  // without a launch command) and the stop request; then starts the data line. A connection
  // from a peer that is not admitted (for a remote: not in its `allow`; after the first
  // connection: not from the first one's address) is closed and named on standard error, and
  // the wait goes on.
  Outcome accept(double seconds, Child *child, const std::atomic<bool> &stop);
  // Sends the inputs stamped `time`; false when the connection does not take them.
  bool send(double time, const std::vector<Value> &inputs);
  // Waits up to `seconds` for the answer for `time` and reads its outputs into `outputs`,
  // reusing its elements' storage.
  Outcome await(double time, double seconds, Child *child, const std::atomic<bool> &stop,
                std::vector<Value> *outputs);
  // What the last failed accept or await found, where its outcome alone would name the
  // wrong cause ("sent a frame that cannot be read ...", "sent a record stamped ..."); ""
  // when the outcome says it.
  const std::string &failure() const { return failure_; }

 private:
  bool receiver_stopped() const;
  void read_outputs(std::vector<Value> *outputs) const;
  Outcome lost();
  Outcome timed_out(double time);
  Outcome not_accepted();
  std::string failure_;
  // Accepts one connection within `ms`; -1 when none came or it was not admitted.
  int accept_one(int ms, std::uint32_t *peer);

  QuvServer *server_ = nullptr;
  QuvDataline *answers_ = nullptr;
  QuvData *to_component_ = nullptr;
  QuvData *from_component_ = nullptr;
  int port_ = 0;
  int spin_us_ = 0;
  std::string name_;
  bool remote_ = false;
  std::vector<Network> allow_;
  std::string in_list_, out_list_;
};

}  // namespace quv::run
