// The coupled step through ZeroMQ, the alternative a user might pick: a REQ socket on thread A
// and a REP socket on thread B over tcp://127.0.0.1, carrying one message of the data frame's
// size each way. Built only when libzmq is installed.
#include <zmq.h>

#include <string>
#include <thread>
#include <vector>

#include "coupling.h"
#include "thread_pinning.h"

namespace quv::bench {
namespace {

class ZmqRequestReply {
 public:
  explicit ZmqRequestReply(int values)
      : bytes_(frame_size(values)),
        message_(static_cast<std::size_t>(bytes_), 0x5A),
        context_(zmq_ctx_new()),
        reply_(zmq_socket(context_, ZMQ_REP)),
        request_(zmq_socket(context_, ZMQ_REQ)) {
    char endpoint[256] = {};
    std::size_t length = sizeof(endpoint);
    ready_ = zmq_bind(reply_, "tcp://127.0.0.1:*") == 0 &&
             zmq_getsockopt(reply_, ZMQ_LAST_ENDPOINT, endpoint, &length) == 0 &&
             zmq_connect(request_, endpoint) == 0;
    peer_ = std::thread([this] {
      pin_to_side(Side::b);
      std::vector<std::uint8_t> echo(message_.size());
      for (;;) {
        const int received = zmq_recv(reply_, echo.data(), echo.size(), 0);
        // An empty request ends the exchange.
        if (received <= 0 ||
            zmq_send(reply_, echo.data(), static_cast<std::size_t>(received), 0) != received)
          break;
      }
    });
  }
  ~ZmqRequestReply() {
    if (ready_) zmq_send(request_, "", 0, 0);
    peer_.join();
    const int no_linger = 0;
    zmq_setsockopt(request_, ZMQ_LINGER, &no_linger, sizeof(no_linger));
    zmq_setsockopt(reply_, ZMQ_LINGER, &no_linger, sizeof(no_linger));
    zmq_close(request_);
    zmq_close(reply_);
    zmq_ctx_term(context_);
  }
  bool step(double) {
    return ready_ && zmq_send(request_, message_.data(), message_.size(), 0) == bytes_ &&
           zmq_recv(request_, message_.data(), message_.size(), 0) == bytes_;
  }

 private:
  int bytes_;
  std::vector<std::uint8_t> message_;
  void *context_;
  void *reply_;
  void *request_;
  bool ready_ = false;
  std::thread peer_;
};

const AddRegistrar registrar(20, [](const Settings &settings) {
  register_both_sizes<ZmqRequestReply>(settings, "zmq_req_rep");
});

}  // namespace
}  // namespace quv::bench
