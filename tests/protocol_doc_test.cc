// The wire protocol page cannot drift from the library: every hex block of docs/protocol.md
// (a fenced block whose info string is "hex NAME") is compared with the bytes that the library
// sends for the case of that name, read raw from the far end of a loopback connection. Every
// block must have a case and every case a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "quv/quv.h"
#include "support/loopback.h"
#include "support/records.h"

namespace {

using quv::test::Bytes;

// Formats bytes in the page's own style, two lowercase digits each, so that a failed comparison
// prints text that can be held against the block.
std::string hex(const Bytes &bytes) {
  std::ostringstream out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    // No separator precedes the first byte, a newline precedes each later multiple of 16 and a
    // space the rest: 18 bytes give a line of 16 and a line of 2.
    out << (i % 16 ? " " : i ? "\n" : "") << pair;
  }
  return out.str();
}

// The hex blocks of the page by name. A '#' starts a comment that runs to the end of its line.
std::map<std::string, Bytes> documented_blocks() {
  std::ifstream page(QUV_SOURCE_DIR "/docs/protocol.md");
  EXPECT_TRUE(page) << "cannot read docs/protocol.md";
  std::map<std::string, Bytes> blocks;
  std::string line, name;
  bool inside = false;
  while (std::getline(page, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The prefix is 7 characters long, so the name is the whole rest of the line, trailing spaces
    // included. Fences of other kinds are skipped.
    if (!inside && line.rfind("```hex ", 0) == 0) {
      name = line.substr(7);
      // This has to come before the entry is created below, or the count would already be 1. Bytes
      // of a repeated name are appended to the first block's.
      EXPECT_EQ(blocks.count(name), 0u) << "two blocks named " << name;
      // Creates the entry even when no bytes follow, so an empty block still counts as documented.
      blocks[name];
      inside = true;
    } else if (inside && line.rfind("```", 0) == 0) {
      inside = false;
    } else if (inside) {
      // Without a '#', find gives npos and substr keeps the whole line.
      std::istringstream words(line.substr(0, line.find('#')));
      std::string word;
      while (words >> word) {
        EXPECT_TRUE(word.size() == 2 && std::isxdigit(static_cast<unsigned char>(word[0])) &&
                    std::isxdigit(static_cast<unsigned char>(word[1])))
            << "block " << name << ": '" << word << "' is not a byte";
        blocks[name].push_back(static_cast<std::uint8_t>(std::stoi(word, nullptr, 16)));
      }
    }
  }
  // A missing closing fence would otherwise let the rest of the page be read as bytes.
  EXPECT_FALSE(inside) << "block " << name << " is not closed";
  return blocks;
}

// Sends the frame of one case on a connected socket; false when the library refused.
using Sender = std::function<bool(int sockfd)>;

bool send_record(int sockfd, const char *types, const std::function<void(QuvData *)> &fill) {
  // One type more than there are commas: "integer,dreal" has one comma and gives 2.
  const int count = static_cast<int>(std::count(types, types + std::strlen(types), ',')) + 1;
  quv::test::Record record = quv::test::make_record(count, types);
  fill(record.get());
  return send_data(sockfd, record.get()) == 1;
}

// The table is built on the first call and then shared. Its keys must equal the block names on the
// page exactly.
const std::map<std::string, Sender> &cases() {
  static const std::map<std::string, Sender> table = {
      {"ack", [](int s) { return send_ack(s) == 1; }},
      {"text-abc", [](int s) { return send_simulation(s, "abc") == 1; }},
      {"registration", [](int s) { return send_simulation(s, "plant on host1") == 1; }},
      {"control-run", [](int s) { return send_control(s, CONTROL_RUN) == 1; }},
      {"control-pause", [](int s) { return send_control(s, CONTROL_PAUSE) == 1; }},
      {"control-terminate", [](int s) { return send_control(s, CONTROL_TERMINATE) == 1; }},
      {"error-connection-lost", [](int s) { return send_error(s, QUV_DATA_CONNECTION_LOST) == 1; }},
      {"data-worked-example",
       [](int s) { return send_data(s, quv::test::worked_example_record().get()) == 1; }},
      {"data-every-type",
       [](int s) {
         // Indexes in the fill function follow this list. Index 7, the complex, and the time are
         // not set, so the block documents what a new record holds there.
         return send_record(s, "event,boolean,char,integer,short,real,dreal,complex",
                            [](QuvData *d) {
                              const std::int32_t event = 7;
                              const std::int16_t boolean = 1, small = -300;
                              const char letter = 'A';
                              // 0.25, like the other fractions in the table, is exact in binary,
                              // so its bytes do not depend on rounding.
                              const double real = 0.25;
                              set_value(d, 0, &event);
                              set_value(d, 1, &boolean);
                              set_value(d, 2, &letter);
                              set_integer(d, 3, -1);
                              set_value(d, 4, &small);
                              set_value(d, 5, &real);
                              set_dreal(d, 6, -2.0);
                            });
       }},
      {"data-minimal-step",
       [](int s) {
         return send_record(s, "integer,dreal", [](QuvData *d) {
           set_time(d, 1.5);
           set_integer(d, 0, 3);
           set_dreal(d, 1, 4.5);
         });
       }},
      {"data-minimal-answer",
       [](int s) {
         return send_record(s, "dreal", [](QuvData *d) {
           set_time(d, 1.5);
           set_dreal(d, 0, 9.0);
         });
       }},
  };
  return table;
}

// Compares names in both directions; the bytes are left to the parameterised test.
TEST(ProtocolPage, EveryBlockHasACaseAndEveryCaseABlock) {
  const auto blocks = documented_blocks();
  for (const auto &[name, bytes] : blocks)
    EXPECT_EQ(cases().count(name), 1u) << "block " << name << " is checked by no case";
  for (const auto &[name, sender] : cases())
    EXPECT_EQ(blocks.count(name), 1u) << "case " << name << " has no block on the page";
}

class ProtocolBlock : public testing::TestWithParam<std::string> {};

// Sending and reading share one thread, so a frame must fit in the socket buffers: nothing is read
// until the sender returns.
TEST_P(ProtocolBlock, IsWhatTheLibrarySends) {
  const auto blocks = documented_blocks();
  const auto block = blocks.find(GetParam());
  ASSERT_NE(block, blocks.end()) << "no block " << GetParam();
  quv::test::SocketPair pair;
  ASSERT_TRUE(cases().at(GetParam())(pair.local));
  // Reads only as many bytes as the page documents, so surplus bytes show up only in the last
  // check.
  const Bytes sent = quv::test::read_exactly(pair.remote, block->second.size());
  EXPECT_EQ(hex(sent), hex(block->second));
  EXPECT_FALSE(quv::test::readable_within(pair.remote, 0)) << "the frame is longer";
}

// Parameters come from the table, not the page, so a block without a case is noticed only by the
// name test above.
std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto &entry : cases()) names.push_back(entry.first);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Frames, ProtocolBlock, testing::ValuesIn(case_names()),
                         [](const testing::TestParamInfo<std::string> &info) {
                           // GoogleTest does not accept '-' in a test name: "text-abc" becomes
                           // "text_abc". Two cases must not differ only in '-' against '_'.
                           std::string name = info.param;
                           for (char &c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
