// receive_frame_of_type and get_frame_int32: a scripted peer on loopback sends raw frames,
// and each outcome (the frame asked for, another type, an error frame, nothing, a lost
// connection) comes back as its own result, with the int32 of short frames zero-filled.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quv/control.h"
#include "quv/network.h"
#include "support/loopback.h"

namespace {

using quv::test::Bytes;
using quv::test::concat;
using quv::test::le32;

struct ReceiveCase {
  const char *name;
  Bytes sent;        // what the peer writes before it closes its end (or not)
  bool peer_closes;  // after writing
  int asked_type;
  int result;
  int frame_type;  // of the frame read, when one was
  int int32;       // get_frame_int32 of it
};
void PrintTo(const ReceiveCase &c, std::ostream *out) { *out << c.name; }

std::vector<ReceiveCase> receive_cases() {
  const Bytes ack = le32({8, FRAME_ACK});
  return {
      {"control_frame_as_asked", le32({12, FRAME_CONTROL, CONTROL_PAUSE}), false, FRAME_CONTROL,
       QUV_RECEIVED, FRAME_CONTROL, CONTROL_PAUSE},
      {"any_type_takes_an_ack", ack, false, -1, QUV_RECEIVED, FRAME_ACK, 0},
      {"another_type_is_named", ack, false, FRAME_CONTROL, QUV_RECEIVE_OTHER_TYPE, FRAME_ACK, 0},
      {"error_frame_instead_carries_its_code", le32({12, FRAME_ERROR, 7}), false, FRAME_ACK,
       QUV_RECEIVE_ERROR_FRAME, FRAME_ERROR, 7},
      {"error_frame_asked_for", le32({12, FRAME_ERROR, -3}), false, FRAME_ERROR, QUV_RECEIVED,
       FRAME_ERROR, -3},
      {"short_control_frame_reads_zero_filled", concat({le32({10, FRAME_CONTROL}), {0x02, 0x01}}),
       false, FRAME_CONTROL, QUV_RECEIVED, FRAME_CONTROL, 0x0102},
      {"nothing_within_the_time_out", {}, false, FRAME_ACK, QUV_RECEIVE_TIMEOUT, -1, 0},
      {"closed_connection_is_lost", {}, true, FRAME_ACK, QUV_RECEIVE_LOST, -1, 0},
      {"frame_cut_by_the_close_is_lost", le32({12, FRAME_CONTROL}), true, FRAME_CONTROL,
       QUV_RECEIVE_LOST, -1, 0},
  };
}

class FrameOfType : public testing::TestWithParam<ReceiveCase> {};

TEST_P(FrameOfType, SaysWhatCame) {
  const ReceiveCase &c = GetParam();
  quv::test::SocketPair pair;
  ASSERT_TRUE(quv::test::write_all(pair.remote, c.sent));
  if (c.peer_closes) pair.close_remote();
  QuvFrame *frame = new_frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(receive_frame_of_type(pair.local, c.asked_type, 100, frame), c.result);
  if (c.frame_type != -1) {
    EXPECT_EQ(frame->type, c.frame_type);
    EXPECT_EQ(get_frame_int32(frame), c.int32);
  }
  free_frame(frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, FrameOfType, testing::ValuesIn(receive_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A frame that comes later than the time-out is not lost: the next receive reads it.
TEST(FrameOfTypeWait, LateFrameIsReadByTheNextReceive) {
  quv::test::SocketPair pair;
  QuvFrame *frame = new_frame();
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(receive_frame_of_type(pair.local, FRAME_CONTROL, 0, frame), QUV_RECEIVE_TIMEOUT);
  ASSERT_TRUE(quv::test::write_all(pair.remote, le32({12, FRAME_CONTROL, CONTROL_RUN})));
  EXPECT_EQ(receive_frame_of_type(pair.local, FRAME_CONTROL, 5000, frame), QUV_RECEIVED);
  EXPECT_EQ(get_frame_int32(frame), CONTROL_RUN);
  free_frame(frame);
}

TEST(FrameOfTypeWait, NullFramesAreRefused) {
  quv::test::SocketPair pair;
  EXPECT_EQ(receive_frame_of_type(pair.local, FRAME_ACK, 0, nullptr), QUV_RECEIVE_LOST);
  EXPECT_EQ(get_frame_int32(nullptr), 0);
}

}  // namespace
