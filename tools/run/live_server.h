// --serve ADDRESS:PORT: a small HTTP server of the runner's own that serves one page
// (live_page.h) and the run's events to it over server-sent events: the scenario's shape,
// each component's state, one row per step and the run's end. Every event is kept, so a page
// opened late, or reloaded, replays the run from its start. The server runs on a thread of
// its own; the main thread adds events under the server's lock and wakes it through a pipe.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run/scenario.h"

namespace quv::run {

class LiveServer {
 public:
  // Listens on address:port (port 0: one the system chooses); throws std::runtime_error.
  LiveServer(const std::string &address, int port, const Scenario &scenario);
  LiveServer(const LiveServer &) = delete;
  LiveServer &operator=(const LiveServer &) = delete;
  ~LiveServer();

  int port() const { return port_; }
  void set_state(std::size_t component, const std::string &state);
  void add_row(long step, double time, const std::vector<std::vector<Value>> &outputs);
  void finish(int status, const std::string &summary);

 private:
  struct Client {
    int fd;
    std::string request;  // what came of the request so far
    bool streaming = false;
    std::size_t sent = 0;  // events already written to a streaming client
  };

  void add_event(const std::string &name, const std::string &data);
  void serve();
  void answer(Client &client);
  bool push_events(Client &client);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex lock_;  // guards events_ and stopping_
  std::vector<std::string> events_;
  bool stopping_ = false;
  std::vector<Client> clients_;  // the server thread's own
  std::thread thread_;
};

}  // namespace quv::run
