// The live page's history: at most its capacity of rows however many steps come, spread
// evenly (every stride-th step, the first among them), handed out after a given step.
#include <string>

#include <gtest/gtest.h>

#include "run/live_history.h"

namespace quv::run {
namespace {

struct HistoryCase {
  const char *name;
  std::size_t capacity;
  long steps;
  std::size_t rows;  // kept after every step was offered
  long stride;       // between two kept steps
};

void PrintTo(const HistoryCase &history_case, std::ostream *out) { *out << history_case.name; }

const HistoryCase kHistoryCases[] = {
    {"fewer_steps_than_capacity", 8, 5, 5, 1},
    {"as_many_steps_as_capacity", 8, 8, 8, 1},
    {"one_step_more", 8, 9, 5, 2},
    {"a_hundred_steps", 8, 100, 7, 16},
    {"a_million_steps", 2048, 1000000, 1954, 512},
};

class HistoryTest : public testing::TestWithParam<HistoryCase> {};

TEST_P(HistoryTest, KeepsEveryStrideThStepUpToItsCapacity) {
  const HistoryCase &given = GetParam();
  LiveHistory history(given.capacity);
  for (long step = 0; step < given.steps; ++step)
    if (history.wants(step)) history.add(step, "[" + std::to_string(step) + "]");
  EXPECT_EQ(history.size(), given.rows);
  EXPECT_LE(history.size(), given.capacity);
  std::string rows;
  EXPECT_EQ(history.append_after(-1, &rows), static_cast<long>(given.rows - 1) * given.stride);
  std::string expected;
  for (std::size_t k = 0; k < given.rows; ++k)
    expected += "[" + std::to_string(static_cast<long>(k) * given.stride) + "],";
  EXPECT_EQ(rows, expected);
}

INSTANTIATE_TEST_SUITE_P(LiveHistory, HistoryTest, testing::ValuesIn(kHistoryCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(LiveHistory, HandsOutOnlyTheStepsAfterTheOneGiven) {
  LiveHistory history(4);
  for (long step = 0; step < 10; ++step)
    if (history.wants(step)) history.add(step, std::to_string(step));
  // Kept: 0, 4, 8.
  std::string rows;
  EXPECT_EQ(history.append_after(3, &rows), 8);
  EXPECT_EQ(rows, "4,8,");
  rows.clear();
  EXPECT_EQ(history.append_after(4, &rows), 8);
  EXPECT_EQ(rows, "8,");
  rows.clear();
  EXPECT_EQ(history.append_after(8, &rows), 8);
  EXPECT_EQ(rows, "");
}

}  // namespace
}  // namespace quv::run
