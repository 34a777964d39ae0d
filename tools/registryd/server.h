// The listening side of quv-registryd: the listener socket, the set of connection threads and
// a spare descriptor. Only the thread that calls run() touches them.
#pragma once

#include <atomic>
#include <list>
#include <string>
#include <thread>

#include "quv/network.h"
#include "registryd/options.h"
#include "registryd/output.h"

namespace quv::registryd {

class Server {
 public:
  Server(const Options &options, Output &output);
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Binds and listens, and fits the connection bound to the descriptor limit; on failure
  // returns false with the reason in error.
  bool open(std::string *error);
  // The address and port actually bound, "a.b.c.d:port".
  std::string bound_address() const;
  // Connections served at once: the configured bound, lowered to what the descriptor limit
  // allows. The limit itself, -1 where there is none.
  int connection_bound() const { return connection_bound_; }
  int descriptor_limit() const { return descriptor_limit_; }
  // Accepts and serves clients until stop is set, then waits for every connection to end.
  void run(const std::atomic<bool> &stop);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void start_connection(int sockfd, const QuvSocketAddress &peer, const std::atomic<bool> &stop);
  void reap_finished();
  bool turn_away_with_spare();

  const Options &options_;
  Output &output_;
  int listener_ = -1;
  QuvSocketAddress bound_{};
  int connection_bound_ = 0;
  int descriptor_limit_ = -1;
  int spare_ = -1;  // a descriptor given up to accept a client when descriptors run out
  std::list<Connection> connections_;  // list: a node stays put while its thread runs
};

}  // namespace quv::registryd
