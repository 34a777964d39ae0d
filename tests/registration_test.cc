// Registration with the daemon against a scripted fake daemon on 127.0.0.1:6723, the daemon's
// fixed port: the frame sent, the acknowledgement in time and too late, and every failure
// with its last-error code. These tests hold the port; CTest runs them under a lock.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include "quv/error.h"
#include "quv/network.h"
#include "support/loopback.h"
#include "support/network_peer.h"

namespace {

using quv::test::Bytes;
using quv::test::bytes_before_close;
using quv::test::closed_by_peer;
using quv::test::le32;
using quv::test::read_exactly;
using quv::test::readable_within;
using quv::test::text_frame;
using quv::test::write_all;

constexpr std::int32_t kUntouched = 77;
// How long the fake daemon waits for the component to close its end.
constexpr int kCloseWaitMs = 10000;

// A fake daemon: accepts one connection on the fixed port and hands it to a script.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(int)> script) : listener_(QUV_DAEMON_PORT) {
    thread_ = std::thread([this, script = std::move(script)] {
      const int sockfd = listener_.accept();
      accepted_ = sockfd != -1;
      if (!accepted_) return;
      script(sockfd);
      quv::test::close_socket(sockfd);
    });
  }
  ~FakeDaemon() { join(); }
  // Waits for the script to end; whether a component connected at all.
  bool join() {
    if (thread_.joinable()) thread_.join();
    return accepted_;
  }

 private:
  quv::test::Listener listener_;
  std::thread thread_;
  bool accepted_ = false;
};

class DaemonRegistration : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(init_network(), 0);
    __quv_error = kUntouched;
  }
  void TearDown() override { EXPECT_EQ(clean_network(), 0); }
};

TEST_F(DaemonRegistration, AcknowledgedDescriptionGivesOneAndTheConnectionIsClosed) {
  Bytes received;
  bool closed = false;
  FakeDaemon daemon([&](int sockfd) {
    received = read_exactly(sockfd, text_frame("solver A").size());
    write_all(sockfd, le32({8, FRAME_ACK}));
    closed = bytes_before_close(sockfd, kCloseWaitMs) == 0u;
  });
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", "solver A"), 1);
  ASSERT_TRUE(daemon.join());
  EXPECT_EQ(received, text_frame("solver A"));
  EXPECT_TRUE(closed);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(DaemonRegistration, EmptyAndLongestDescriptions) {
  for (const std::string &description : {std::string(), std::string(255, 'd')}) {
    SCOPED_TRACE(description.size());
    Bytes received;
    FakeDaemon daemon([&](int sockfd) {
      received = read_exactly(sockfd, description.size() + 9);
      write_all(sockfd, le32({8, FRAME_ACK}));
      closed_by_peer(sockfd, kCloseWaitMs);
    });
    EXPECT_EQ(send_description_to_daemon(0, "localhost", description.c_str()), 1);
    ASSERT_TRUE(daemon.join());
    EXPECT_EQ(received, text_frame(description));
  }
}

TEST_F(DaemonRegistration, AcknowledgementAfterTheFrameWaitGivesZero) {
  bool closed = false;
  quv::test::Stopwatch watch;
  FakeDaemon daemon([&](int sockfd) {
    read_exactly(sockfd, text_frame("late").size());
    // Answer only once the component has given up and closed.
    closed = bytes_before_close(sockfd, kCloseWaitMs) == 0u;
    write_all(sockfd, le32({8, FRAME_ACK}));
  });
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", "late"), 0);
  EXPECT_GE(watch.elapsed_ms(), 950);
  ASSERT_TRUE(daemon.join());
  EXPECT_TRUE(closed);
  EXPECT_EQ(__quv_error, kUntouched);
}

struct ReplyCase {
  const char *name;
  Bytes reply;
  std::int32_t error;
  // Whether the component can make a whole frame of the reply: the daemon then waits for the
  // component to close first; otherwise it closes at once.
  bool whole = true;
};

void PrintTo(const ReplyCase &c, std::ostream *out) { *out << c.name; }

class Replies : public DaemonRegistration, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, AnythingButAnAcknowledgementGivesZero) {
  FakeDaemon daemon([](int sockfd) {
    read_exactly(sockfd, text_frame("x").size());
    write_all(sockfd, GetParam().reply);
    if (GetParam().whole) closed_by_peer(sockfd, kCloseWaitMs);
  });
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", "x"), 0);
  ASSERT_TRUE(daemon.join());
  EXPECT_EQ(__quv_error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    RegistrationFailures, Replies,
    ::testing::Values(
        ReplyCase{"ErrorFrame", le32({12, FRAME_ERROR, 5}), 5},
        ReplyCase{"ControlFrame", le32({12, FRAME_CONTROL, 1}), kUntouched},
        ReplyCase{"TextFrame", text_frame("k"), kUntouched},
        ReplyCase{"ClosedBeforeAnyReply", {}, QUV_DATA_CONNECTION_LOST, false},
        ReplyCase{"ClosedMidHeader", le32({8}), QUV_DATA_CONNECTION_LOST, false},
        ReplyCase{"ClosedMidPayload", le32({12, FRAME_ACK}), QUV_DATA_CONNECTION_LOST, false},
        ReplyCase{"OversizedHeader", le32({0x7FFFFFFF, FRAME_ACK}), QUV_DATA_CONNECTION_LOST}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DaemonRegistration, NoDaemonListeningGivesZero) {
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", "nobody"), 0);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(DaemonRegistration, UnresolvableHostGivesZeroAndLeavesNoSocket) {
  const int before = quv::test::next_socket_number();
  EXPECT_EQ(send_description_to_daemon(0, "no-such-host.invalid", "x"), 0);
  EXPECT_EQ(quv::test::next_socket_number(), before);
  EXPECT_EQ(__quv_error, kUntouched);
}

TEST_F(DaemonRegistration, DescriptionTooLongForAFrameIsNotSent) {
  quv::test::Listener daemon(QUV_DAEMON_PORT);
  const std::string too_long(256, 'd');
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", too_long.c_str()), 0);
  EXPECT_EQ(send_description_to_daemon(0, "127.0.0.1", nullptr), 0);
  EXPECT_EQ(send_description_to_daemon(0, nullptr, "x"), 0);
  // No connection was even opened.
  EXPECT_FALSE(readable_within(daemon.sockfd(), 200));
  EXPECT_EQ(__quv_error, kUntouched);
}

}  // namespace
