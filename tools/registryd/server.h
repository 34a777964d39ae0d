// The listening side of quv-registryd: the listener socket and the set of connection
// threads. Only the thread that calls run() touches the listener and the set.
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

  // Binds and listens; on failure returns false with the reason in error.
  bool open(std::string *error);
  // The address and port actually bound, "a.b.c.d:port".
  std::string bound_address() const;
  // Accepts and serves clients until stop is set, then waits for every connection to end.
  void run(const std::atomic<bool> &stop);

 private:
  struct Connection {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  void start_connection(int sockfd, const QuvSocketAddress &peer, const std::atomic<bool> &stop);
  void reap_finished();

  const Options &options_;
  Output &output_;
  int listener_ = -1;
  QuvSocketAddress bound_{};
  std::list<Connection> connections_;  // list: a node stays put while its thread runs
};

}  // namespace quv::registryd
