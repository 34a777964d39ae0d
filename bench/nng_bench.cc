// The coupled step through nng, the alternative a user might pick: a req socket on thread A
// and a rep socket on thread B over tcp://127.0.0.1, carrying one message of the data frame's
// size each way. Built only when nng is installed.
#include <nng/nng.h>
#include <nng/protocol/reqrep0/rep.h>
#include <nng/protocol/reqrep0/req.h>
#include <nng/transport/tcp/tcp.h>

#include <string>
#include <thread>
#include <vector>

#include "coupling.h"
#include "thread_pinning.h"

namespace quv::bench {
namespace {

class NngRequestReply {
 public:
  explicit NngRequestReply(int values)
      : message_(static_cast<std::size_t>(frame_size(values)), 0x5A) {
    nng_listener listener;
    int port = 0;
    ready_ =
        nng_rep0_open(&reply_) == 0 && nng_req0_open(&request_) == 0 &&
        nng_listen(reply_, "tcp://127.0.0.1:0", &listener, 0) == 0 &&
        nng_listener_get_int(listener, NNG_OPT_TCP_BOUND_PORT, &port) == 0 &&
        nng_dial(request_, ("tcp://127.0.0.1:" + std::to_string(port)).c_str(), nullptr, 0) == 0;
    peer_ = std::thread([this] {
      pin_to_side(Side::b);
      std::vector<std::uint8_t> echo(message_.size());
      for (;;) {
        std::size_t size = echo.size();
        // An empty request ends the exchange.
        if (!ready_ || nng_recv(reply_, echo.data(), &size, 0) != 0 || size == 0 ||
            nng_send(reply_, echo.data(), size, 0) != 0)
          break;
      }
    });
  }
  ~NngRequestReply() {
    if (ready_) nng_send(request_, message_.data(), 0, 0);
    peer_.join();
    nng_close(request_);
    nng_close(reply_);
  }
  bool step(double) {
    std::size_t size = message_.size();
    return ready_ && nng_send(request_, message_.data(), message_.size(), 0) == 0 &&
           nng_recv(request_, message_.data(), &size, 0) == 0 && size == message_.size();
  }

 private:
  std::vector<std::uint8_t> message_;
  nng_socket reply_ = NNG_SOCKET_INITIALIZER;
  nng_socket request_ = NNG_SOCKET_INITIALIZER;
  bool ready_ = false;
  std::thread peer_;
};

const AddRegistrar registrar(20, [](const Settings &settings) {
  register_both_sizes<NngRequestReply>(settings, "nng_req_rep");
});

}  // namespace
}  // namespace quv::bench
