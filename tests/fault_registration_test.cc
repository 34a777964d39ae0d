// Registration against a daemon that misbehaves: one that accepts and never answers, one that
// sends 4 bytes of its acknowledgement and stalls, and one that trickles it a byte at a time.
// send_description_to_daemon must give up within the frame wait, or within 5 s of the answer's
// first byte once it has begun. The stand-in
// listens on the daemon's fixed port; the test is skipped when that port is taken.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

#include "quv/error.h"
#include "quv/network.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/time_bounds.h"

namespace {

using quv::test::Bytes;
using quv::test::Listener;
using quv::test::Stopwatch;

struct DaemonCase {
  const char *name;
  Bytes answer;  // what the stand-in sends after it read the registration
  int pause_ms;  // after each byte of the answer; 0: the answer in one write
  long long low_ms, high_ms;
  int code;
};

void PrintTo(const DaemonCase &c, std::ostream *out) { *out << c.name; }

class OddDaemon : public ::testing::TestWithParam<DaemonCase> {};

TEST_P(OddDaemon, RegistrationGivesUpInTime) {
  std::unique_ptr<Listener> listener;
  try {
    listener = std::make_unique<Listener>(QUV_DAEMON_PORT);
  } catch (const std::runtime_error &) {
    GTEST_SKIP() << "port " << QUV_DAEMON_PORT << " is taken";
  }
  const DaemonCase &c = GetParam();
  std::atomic<bool> done{false};
  std::thread daemon([&] {
    const int client = listener->accept();
    if (client == -1) return;
    quv::test::read_exactly(client, 13, 2000);  // the registration of "room"
    if (c.pause_ms == 0) quv::test::write_all(client, c.answer);
    for (std::size_t at = 0; c.pause_ms > 0 && at < c.answer.size() && !done.load(); ++at) {
      if (!quv::test::write_all(client, &c.answer[at], 1)) break;
      for (int slept = 0; slept < c.pause_ms && !done.load(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    while (!done.load()) quv::test::readable_within(client, 20);  // and then nothing
    quv::test::close_socket(client);
  });
  init_get_last_error();
  Stopwatch watch;
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", "room"), 0);
  EXPECT_GE(watch.elapsed_ms(), c.low_ms);
  EXPECT_LT(watch.elapsed_ms(), c.high_ms);
  EXPECT_EQ(get_last_error(), c.code);
  done.store(true);
  daemon.join();
  init_get_last_error();
}

INSTANTIATE_TEST_SUITE_P(
    Fault, OddDaemon,
    ::testing::Values(DaemonCase{"AcceptsAndNeverAnswers",
                                 {},
                                 0,
                                 quv::test::kFrameWaitLowMs,
                                 quv::test::kFrameWaitHighMs,
                                 QUV_NO_ERROR},
                      DaemonCase{"AckCutAfterFourBytes", quv::test::le32({8}), 0,
                                 quv::test::kStallLowMs, quv::test::kStallHighMs,
                                 QUV_DATA_CONNECTION_LOST},
                      // 10.5 s for the whole acknowledgement.
                      DaemonCase{"AckTrickledAByteEvery1500Ms", quv::test::le32({8, FRAME_ACK}),
                                 1500, quv::test::kStallLowMs,
                                 quv::test::kStallMs + quv::test::kFaultMarginMs,
                                 QUV_DATA_CONNECTION_LOST}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
