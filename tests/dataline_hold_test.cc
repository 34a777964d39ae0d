// A data line held at its capacity with half a frame in its buffer: the time the line chose
// not to read is not the peer's, so once a lookup ends the hold the frame gets its whole
// frame time again. A line that kept the first byte's time would take a hold longer than the
// frame time for a lost connection: these cases fail then.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>

#include "quv/quv.h"
#include "support/loopback.h"
#include "support/network_peer.h"
#include "support/records.h"

namespace {

using quv::test::Bytes;
using quv::test::concat;
using quv::test::le32;
using quv::test::le_double;
using quv::test::make_record;
using quv::test::Record;
using quv::test::SocketPair;
using quv::test::Stopwatch;
using quv::test::write_all;
using std::chrono::milliseconds;

constexpr const char *kTypes = "integer,dreal";
// Longer than the 5 s a begun frame may take from its first byte to its last.
constexpr milliseconds kHold{5500};
// Bytes of the second frame in the first burst: its header and a little more.
constexpr std::size_t kFirstPart = 12;
// How long after the lookup that ends the hold the peer sends the rest, in that case.
constexpr milliseconds kRestLater{200};

Bytes data_frame(double time, int value) {
  return concat({le32({36, FRAME_DATA}), le_double(time), le_double(0.0), le32({value}),
                 le_double(value * 0.5)});
}

struct HoldCase {
  const char *name;
  bool rest_during_hold;  // else the rest comes while a lookup waits for it
};

std::ostream &operator<<(std::ostream &out, const HoldCase &c) { return out << c.name; }

class LineHeldMidFrame : public ::testing::TestWithParam<HoldCase> {
 protected:
  void SetUp() override {
    init_get_last_error();
    line = new_dataline(2, kTypes);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(set_dataline_capacity(line, 1), 1);
    ASSERT_EQ(init_dataline(line, pair.local), 1);
  }
  void TearDown() override {
    free_dataline(line);
    init_get_last_error();
  }

  SocketPair pair;
  QuvDataline *line = nullptr;
};

TEST_P(LineHeldMidFrame, FrameAfterTheHoldIsReadWhole) {
  const Bytes second = data_frame(2.0, 2);
  const Bytes rest(second.begin() + kFirstPart, second.end());
  // One burst: a whole record, which fills the capacity, and the start of the next.
  ASSERT_TRUE(write_all(pair.remote, concat({data_frame(1.0, 1),
                                             Bytes(second.begin(), second.begin() + kFirstPart)})));
  const Stopwatch arrival;
  while (dataline_contains_data_at_time(line, 1.0) == 0 && arrival.elapsed_ms() < 5000)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(dataline_contains_data_at_time(line, 1.0), 1);

  if (GetParam().rest_during_hold) {
    ASSERT_TRUE(write_all(pair.remote, rest));
  }
  std::this_thread::sleep_for(kHold);  // nobody looks up: the line holds
  EXPECT_EQ(dataline_contains_data_at_time(line, 2.0), 0) << "the line read past its capacity";

  Record record = make_record(2, kTypes);
  ASSERT_EQ(get_data_at_time(line, 1.0, 0, record.get()), 1);  // ends the hold
  std::thread peer;
  if (!GetParam().rest_during_hold) {
    peer = std::thread([&] {
      std::this_thread::sleep_for(kRestLater);
      write_all(pair.remote, rest);
    });
  }
  const int found = get_data_at_time(line, 2.0, 3000, record.get());
  if (peer.joinable()) peer.join();
  ASSERT_EQ(found, 1) << "stopped: " << get_dataline_stopped(line)
                      << ", last error: " << get_last_error();
  EXPECT_EQ(get_integer(record.get(), 0), 2);
  EXPECT_EQ(get_dataline_stopped(line), 0);
  EXPECT_EQ(get_last_error(), 0);
}

const HoldCase kHoldCases[] = {
    {"RestCameDuringTheHold", true},
    {"RestComesWhileALookupWaits", false},
};

INSTANTIATE_TEST_SUITE_P(DatalineHold, LineHeldMidFrame, ::testing::ValuesIn(kHoldCases),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
