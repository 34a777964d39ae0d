// The connection buffer's decoding without a socket: bursts of frames split anywhere, the
// rest of an unfinished frame kept, an oversized header, and the time of a frame's first byte
// that bounds the whole frame.
#include "wire/frame_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

using quv::wire::BurstFrameBuffer;
using quv::wire::Clock;
using Bytes = std::vector<unsigned char>;

Bytes frame(std::int32_t type, std::size_t payload, unsigned char fill) {
  Bytes bytes(8 + payload, fill);
  quv::wire::put_header(bytes.data(), static_cast<std::int32_t>(bytes.size()), type);
  return bytes;
}

Bytes joined(const std::vector<Bytes> &frames) {
  Bytes bytes;
  for (const Bytes &one : frames) bytes.insert(bytes.end(), one.begin(), one.end());
  return bytes;
}

// Commits the bytes in one piece; the caller takes the whole frames out before the next.
void feed(BurstFrameBuffer &buffer, const unsigned char *bytes, std::size_t count,
          Clock::time_point at) {
  const BurstFrameBuffer::Room room = buffer.room();
  ASSERT_LE(count, static_cast<std::size_t>(room.size));
  std::memcpy(room.bytes, bytes, count);
  buffer.commit(static_cast<int>(count), at);
}

// Takes every whole frame out: their types and payload lengths, checking each payload byte.
std::vector<std::pair<int, int>> drain(BurstFrameBuffer &buffer) {
  std::vector<std::pair<int, int>> frames;
  BurstFrameBuffer::Frame out;
  while (buffer.front(&out) == BurstFrameBuffer::Front::frame) {
    for (int i = 0; i < out.payload_length; ++i)
      EXPECT_EQ(out.payload[i], static_cast<unsigned char>(out.type)) << "byte " << i;
    frames.emplace_back(out.type, out.payload_length);
    buffer.pop();
  }
  return frames;
}

struct SplitCase {
  const char *name;
  std::size_t piece;  // bytes per commit
};

void PrintTo(const SplitCase &c, std::ostream *out) { *out << c.name; }

class FrameBufferSplit : public ::testing::TestWithParam<SplitCase> {};

// Frames of every size, fed in pieces of one size, come out whole and in order; nothing is
// left behind.
TEST_P(FrameBufferSplit, EveryFrameComesOutWholeAndInOrder) {
  std::vector<Bytes> frames;
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < 300; ++i) {
    const auto payload = static_cast<std::size_t>(i % 257);
    const int type = i % 6;
    frames.push_back(frame(type, payload, static_cast<unsigned char>(type)));
    expected.emplace_back(type, static_cast<int>(payload));
  }
  const Bytes stream = joined(frames);
  BurstFrameBuffer buffer;
  std::vector<std::pair<int, int>> got;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t count = std::min(
        {GetParam().piece, stream.size() - at, static_cast<std::size_t>(buffer.room().size)});
    feed(buffer, stream.data() + at, count, Clock::now());
    at += count;
    const auto some = drain(buffer);
    got.insert(got.end(), some.begin(), some.end());
  }
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(buffer.begun());
}

INSTANTIATE_TEST_SUITE_P(Wire, FrameBufferSplit,
                         ::testing::Values(SplitCase{"ByteByByte", 1}, SplitCase{"Seven", 7},
                                           SplitCase{"OneHeader", 8}, SplitCase{"Odd263", 263},
                                           SplitCase{"WholeBuffer", BurstFrameBuffer::kCapacity}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(BurstFrameBuffer, HeaderAnnouncingMoreThanAPayloadBufferIsOversized) {
  BurstFrameBuffer buffer;
  unsigned char header[8];
  quv::wire::put_header(header, 265, 3);
  feed(buffer, header, 8, Clock::now());
  BurstFrameBuffer::Frame out;
  EXPECT_EQ(buffer.front(&out), BurstFrameBuffer::Front::oversized);
  // A length of 8 or less is a frame without payload.
  buffer.clear();
  quv::wire::put_header(header, 3, 1);
  feed(buffer, header, 8, Clock::now());
  ASSERT_EQ(buffer.front(&out), BurstFrameBuffer::Front::frame);
  EXPECT_EQ(out.payload_length, 0);
  EXPECT_EQ(out.length, 3);
}

// A frame is dated by its first byte: by the read that brought it, also when it follows a
// whole frame in the same read, and not by the later reads that finish it.
TEST(BurstFrameBuffer, FrontFrameIsDatedByItsFirstByte) {
  const auto t0 = Clock::now();
  const auto t1 = t0 + std::chrono::seconds(1);
  const auto t2 = t0 + std::chrono::seconds(2);
  const Bytes first = frame(3, 20, 3);
  const Bytes second = frame(4, 20, 4);
  BurstFrameBuffer buffer;
  feed(buffer, first.data(), 10, t0);
  EXPECT_TRUE(buffer.begun());
  EXPECT_EQ(buffer.front_since(), t0);
  Bytes rest(first.begin() + 10, first.end());
  rest.insert(rest.end(), second.begin(), second.begin() + 5);
  feed(buffer, rest.data(), rest.size(), t1);
  EXPECT_EQ(buffer.front_since(), t0);
  ASSERT_EQ(drain(buffer).size(), 1u);
  EXPECT_TRUE(buffer.begun());
  EXPECT_EQ(buffer.front_since(), t1);  // the second frame began in the read at t1
  feed(buffer, second.data() + 5, second.size() - 5, t2);
  EXPECT_EQ(buffer.front_since(), t1);
  ASSERT_EQ(drain(buffer).size(), 1u);
  EXPECT_FALSE(buffer.begun());
}

}  // namespace
