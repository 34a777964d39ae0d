// --serve HOST:PORT: a small HTTP server of the runner's own that serves the live page
// (live_page.h), the charting library built into quv-run (chart_library.h) and the run's
// events over server-sent events: the scenario's shape, each component's state, the rows
// and the run's end. A page opened at any time gets the components' states as they are now,
// the bounded history of rows (live_history.h) and the end if the run is over, then the rows
// that follow. The runner's thread hands it rows and states under the server's lock; the
// server's own thread does every read and write of a socket.
//
// Bounds: each request's header must arrive within kRequestTime; at most kMaxClients
// connections are held (more are closed on arrival), so the page never takes the
// descriptors that the run's components need; a client that does not take what it is sent
// is dropped; the Host header must name the address served (no page of another origin reads
// the run through a name that resolves to it).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "run/live_history.h"
#include "run/scenario.h"
#include "run/sockets.h"

namespace quv::run {

class LiveServer {
 public:
  static constexpr std::chrono::seconds kRequestTime{5};
  static constexpr std::size_t kMaxClients = 32;
  static constexpr std::size_t kHistoryRows = 2048;

  // Resolves host (a name or an address) for the port (0: one the system chooses) and
  // shapes the page's first event; throws std::runtime_error when the name does not resolve.
  LiveServer(const std::string &host, int port, const Scenario &scenario);
  LiveServer(const LiveServer &) = delete;
  LiveServer &operator=(const LiveServer &) = delete;
  ~LiveServer();

  // Listens and starts serving, and says where the page is on standard error. The runner
  // calls it once its components' listeners are made; throws std::runtime_error.
  void open();
  int port() const { return port_; }
  bool is_open() const { return thread_.joinable(); }

  void set_state(std::size_t component, const std::string &state);
  // Step k's row: its time and outputs[component][variable].
  void add_row(long step, double time, const std::vector<std::vector<Value>> &outputs);
  void finish(int status, const std::string &summary);

 private:
  using Clock = std::chrono::steady_clock;
  // reading its request, being written an answer, streaming events, or to be closed.
  enum class Phase { reading, answering, streaming, gone };
  struct Client {
    int fd = -1;
    Phase phase = Phase::reading;
    Clock::time_point deadline;       // of the request (reading) or of the answer (answering)
    std::string request;              // what came of the request so far
    std::string out;                  // what is still to be written
    std::vector<std::string> states;  // each component's state as last sent
    long last_step = -1;              // the last row sent
    bool end_sent = false;
  };

  void wake();
  void serve();
  void accept_clients(int listener);
  void read_request(Client &client);
  void answer(Client &client);
  bool host_allowed(const std::string &host) const;
  void queue_events(Client &client);
  bool write_out(Client &client);
  std::string row_text(long step, double time,
                       const std::vector<std::vector<Value>> &outputs) const;

  sockets::Use sockets_;  // first: the names are resolved and the page served with it held
  std::string host_;      // as given on the command line
  std::vector<sockaddr_storage> bound_;  // the addresses it resolved to
  std::vector<std::string> addresses_;   // the same in numeric text
  bool loopback_ = true;                 // every one of them is a loopback address
  bool wildcard_ = false;                // one of them is 0.0.0.0 or ::
  std::vector<std::string> own_names_;   // behind a wildcard: the machine's name, in full
  int port_ = 0;
  std::string shape_;  // the scenario event
  std::vector<int> listeners_;
  int wake_[2] = {-1, -1};

  std::mutex lock_;  // guards what follows
  bool stopping_ = false;
  std::vector<std::string> states_;
  LiveHistory history_{kHistoryRows};
  long latest_step_ = -1;
  double latest_time_ = 0.0;
  std::vector<std::vector<Value>> latest_;
  std::optional<std::string> end_;

  std::vector<Client> clients_;  // the server thread's own
  std::thread thread_;
};

}  // namespace quv::run
