// The buffered reader on a real loopback connection, for every kind of socket a reader meets:
// the host's in blocking and in non-blocking mode, the library's own, and one whose calls are
// never overlapped (on Windows a bounded wait there cannot be an overlapped receive). Each kind
// must keep its bound when nothing comes, read a frame whose bytes come during the wait, find
// one that was there before the wait, read a stream longer than its buffer, report a peer that
// goes, and keep the connection whole after a wait that ran out.
#include "wire/buffered_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "platform/platform.h"
#include "platform/tool_support.h"
#include "support/loopback.h"
#include "support/network_peer.h"

namespace {

namespace platform = quv::platform;
namespace wire = quv::wire;
using quv::test::Bytes;
using Clock = wire::Clock;
using std::chrono::milliseconds;

constexpr milliseconds kQuietWait{200};
constexpr milliseconds kLongWait{5000};
constexpr long long kGenerousMs = 4000;

enum class Kind { host_blocking, host_non_blocking, own, synchronous };

struct KindCase {
  const char *name;
  Kind kind;
};

std::ostream &operator<<(std::ostream &out, const KindCase &kind) { return out << kind.name; }

// One connection whose reader end is of the case's kind; the peer end is the test's.
class BufferedRead : public ::testing::TestWithParam<KindCase> {
 protected:
  void SetUp() override {
    quv::test::Listener listener;
    const Kind kind = GetParam().kind;
    reader = kind == Kind::synchronous ? platform::open_synchronous_tcp_socket()
                                       : platform::open_tcp_socket();
    ASSERT_NE(reader, -1);
    ASSERT_TRUE(platform::connect_socket(reader, quv::test::loopback_address(listener.port())));
    peer = listener.accept();
    ASSERT_NE(peer, -1);
    if (kind == Kind::own) platform::adopt_socket(reader);
    if (kind == Kind::host_non_blocking) {
      ASSERT_TRUE(platform::set_blocking(reader, false));
    }
  }
  void TearDown() override {
    platform::close_socket(reader);
    platform::close_socket(peer);
  }

  wire::FillStatus fill_within(milliseconds wait, bool wait_first = false) {
    wire::FillLimits limits;
    limits.deadline = Clock::now() + wait;
    limits.wait_first = wait_first;
    return wire::fill_until_frame(reader, buffer, limits);
  }

  // The front frame's bytes, taken out of the buffer.
  Bytes take_front() {
    wire::BurstFrameBuffer::Frame frame;
    if (buffer.front(&frame) != wire::BurstFrameBuffer::Front::frame) return {};
    Bytes bytes = quv::test::le32({frame.length, frame.type});
    bytes.insert(bytes.end(), frame.payload, frame.payload + frame.payload_length);
    buffer.pop();
    return bytes;
  }

  int reader = -1;
  int peer = -1;
  wire::BurstFrameBuffer buffer;
};

Bytes data_frame(unsigned char fill) {
  Bytes bytes = quv::test::le32({56, FRAME_DATA});
  bytes.resize(56, fill);
  return bytes;
}

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

TEST_P(BufferedRead, QuietPeerEndsTheWaitAtItsDeadlineAndLeavesTheConnectionWhole) {
  for (const bool wait_first : {false, true}) {
    SCOPED_TRACE(wait_first ? "waiting first" : "receiving first");
    const auto start = Clock::now();
    EXPECT_EQ(fill_within(kQuietWait, wait_first), wire::FillStatus::idle);
    EXPECT_GE(elapsed_ms(start), kQuietWait.count());
    EXPECT_LT(elapsed_ms(start), kGenerousMs);
  }
  // The waits that ran out took nothing: the next frame comes whole.
  const Bytes sent = data_frame(0x11);
  ASSERT_TRUE(quv::test::write_all(peer, sent));
  ASSERT_EQ(fill_within(kLongWait), wire::FillStatus::frame);
  EXPECT_EQ(take_front(), sent);
}

TEST_P(BufferedRead, FrameWhoseBytesComeDuringTheWaitIsReadWhole) {
  const Bytes sent = data_frame(0x22);
  // A few bytes per segment, so that the reader waits inside the frame as well as before it.
  quv::test::PacedWriter writer(peer, sent, 7, milliseconds(15));
  ASSERT_EQ(fill_within(kLongWait, true), wire::FillStatus::frame);
  EXPECT_EQ(take_front(), sent);
  EXPECT_TRUE(writer.finish());
}

TEST_P(BufferedRead, FramesAlreadyThereAreFoundWithoutWaitingOut) {
  const Bytes first = data_frame(0x33);
  const Bytes second = data_frame(0x44);
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());
  ASSERT_TRUE(quv::test::write_all(peer, both));
  ASSERT_TRUE(quv::test::readable_within(reader, static_cast<int>(kLongWait.count())));
  const auto start = Clock::now();
  ASSERT_EQ(fill_within(kLongWait, true), wire::FillStatus::frame);
  EXPECT_EQ(take_front(), first);
  ASSERT_EQ(fill_within(kLongWait, true), wire::FillStatus::frame);
  EXPECT_EQ(take_front(), second);
  EXPECT_LT(elapsed_ms(start), kGenerousMs);
}

// Many buffers' worth in one write: reads fill the buffer to its end with a frame cut at it,
// whose rest must go to the front before the next read.
TEST_P(BufferedRead, StreamLongerThanTheBufferComesOutWholeAndInOrder) {
  constexpr int kFrames = 600;
  Bytes stream;
  for (int k = 0; k < kFrames; ++k) {
    const Bytes one = data_frame(static_cast<unsigned char>(k));
    stream.insert(stream.end(), one.begin(), one.end());
  }
  std::thread writer([this, &stream] { quv::test::write_all(peer, stream); });
  int in_order = 0;
  for (int k = 0; k < kFrames; ++k) {
    if (fill_within(kLongWait, k % 2 == 0) != wire::FillStatus::frame) break;
    in_order += take_front() == data_frame(static_cast<unsigned char>(k));
  }
  writer.join();
  EXPECT_EQ(in_order, kFrames);
}

TEST_P(BufferedRead, PeerThatGoesDuringTheWaitIsALostConnection) {
  std::thread leaving([this] {
    std::this_thread::sleep_for(milliseconds(50));  // whether before or during, the same end
    platform::shutdown_socket(peer);
  });
  EXPECT_EQ(fill_within(kLongWait, true), wire::FillStatus::lost);
  leaving.join();
}

const KindCase kKinds[] = {
    {"HostBlocking", Kind::host_blocking},
    {"HostNonBlocking", Kind::host_non_blocking},
    {"LibrarysOwn", Kind::own},
    {"NeverOverlapped", Kind::synchronous},
};

INSTANTIATE_TEST_SUITE_P(Wire, BufferedRead, ::testing::ValuesIn(kKinds),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
