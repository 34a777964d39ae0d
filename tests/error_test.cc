/*
 * Checks the library's last-error code, its two reports (a line on stderr and a message box) and
 * the extraction of the program's name from a command line. The error tests share one process-wide
 * word, `__quv_error`: they write it directly, read it through the library's functions, and a
 * fixture resets it after each test. The report tests compare the complete text, so a change in
 * wording, punctuation or line ends fails them. The name tests touch no shared state.
 */
#include "quv/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "program_name.h"
#include "support/box_answerer.h"

namespace {

using quv::test::BoxAnswer;
using quv::test::run_answering_boxes;

// Every test leaves the code as the library starts with it.
class LastError : public ::testing::Test {
 protected:
  void TearDown() override { init_get_last_error(); }
  static void set_code(int32_t code) {
    // Relaxed order is enough because readers judge only this word's own value; no other data is
    // published through it.
    std::atomic_ref<int32_t>(__quv_error).store(code, std::memory_order_relaxed);
  }
};

// The line print_last_error writes, with its return value, for the current code. The
// thread's system error is set just before the call by a failed open, and read back so
// that the line can be checked whatever number the platform gives.
struct PrintedLine {
  std::string text;
  int result;
  long system_error;
};

// The order matters: capture starts before the report, and the system error is read straight after
// the failed open, before print_last_error or the end of the capture can change it. Should the
// file exist after all, it is closed and the caller's check for a non-zero system error is there
// to notice.
PrintedLine print_with_system_error() {
  ::testing::internal::CaptureStderr();
  std::FILE *missing = std::fopen("quv-no-such-file.txt", "r");
  const long system_error = quv::platform::last_system_error();
  const int result = print_last_error();
  std::string text = ::testing::internal::GetCapturedStderr();
  if (missing) std::fclose(missing);
  return {text, result, system_error};
}

// The fixture has no SetUp, so when this test runs first in its process it reads the word as
// loading left it.
TEST_F(LastError, IsZeroAfterLoad) { EXPECT_EQ(get_last_error(), QUV_NO_ERROR); }

TEST_F(LastError, MessagesTableHasItsTwoTexts) {
  EXPECT_STREQ(mc_error_msgs[QUV_NO_ERROR], "No error");
  EXPECT_STREQ(mc_error_msgs[QUV_DATA_CONNECTION_LOST], "Data connection lost");
}

TEST_F(LastError, InitResetsTheCodeAndReturnsZero) {
  set_code(QUV_DATA_CONNECTION_LOST);
  EXPECT_EQ(get_last_error(), 1);
  EXPECT_EQ(init_get_last_error(), 0);
  EXPECT_EQ(get_last_error(), QUV_NO_ERROR);
  EXPECT_EQ(__quv_error, 0);
}

// An aligned 32-bit load is never torn on either target, so the values alone cannot show a
// plain (not atomic) access: ThreadSanitizer, which reports that access as a data race, gives
// the loop its teeth (the tsan preset runs it). Everywhere the word must be aligned, or even
// an atomic access could be split.
TEST_F(LastError, IsReadWholeWhileOtherThreadsWriteIt) {
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&__quv_error) % alignof(std::int32_t), 0u);
  // Writers store 0x01010101 * k; a reader must only ever see one of those whole words.
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // All four bytes of a written value are equal, so a mix of two writes, such as 0x01010202,
  // matches none of the accepted values. Zero is accepted too, because each writer also resets the
  // word.
  for (int32_t k = 1; k <= 3; ++k)
    writers.emplace_back([&stop, k] {
      while (!stop.load()) {
        set_code(0x01010101 * k);
        init_get_last_error();
      }
    });
  // The bad value is kept and checked only after the joins, so the writers are stopped and joined
  // whatever was read. Zero can mean "none seen" because it is a legal reading.
  int torn = 0;
  for (int i = 0; i < 100000 && torn == 0; ++i) {
    const int code = get_last_error();
    if (code != 0 && code != 0x01010101 && code != 0x02020202 && code != 0x03030303) torn = code;
  }
  stop.store(true);
  for (auto &writer : writers) writer.join();
  EXPECT_EQ(torn, 0);
}

struct PrintCase {
  const char *name;
  int32_t code;
  const char *message;
};
void PrintTo(const PrintCase &c, std::ostream *os) { *os << c.name; }

// The parameter comes in through WithParamInterface because LastError already derives from Test;
// TestWithParam would bring in a second Test base.
class PrintLastError : public LastError, public ::testing::WithParamInterface<PrintCase> {};

TEST_P(PrintLastError, WritesOneLineWithCodeSystemErrorAndMessage) {
  const PrintCase &c = GetParam();
  set_code(c.code);
  const PrintedLine line = print_with_system_error();
  EXPECT_NE(line.system_error, 0) << "the failed open should have set a system error";
  // With code 7 and system error 2 the line is "Quv: error 7 (Windows 2): Unknown error." and a
  // newline, and the result must be its length, 41.
  EXPECT_EQ(line.text, "Quv: error " + std::to_string(c.code) + " (Windows " +
                           std::to_string(line.system_error) + "): " + c.message + ".\n");
  EXPECT_EQ(line.result, static_cast<int>(line.text.size()));
  EXPECT_EQ(get_last_error(), c.code) << "a report must not change the code";
}

// Codes 0 and 1 index the message table; 2 is the first past its end and -3 lies before its start,
// so both bounds are covered.
INSTANTIATE_TEST_SUITE_P(Codes, PrintLastError,
                         ::testing::Values(PrintCase{"NoError", 0, "No error"},
                                           PrintCase{"ConnectionLost", 1, "Data connection lost"},
                                           PrintCase{"Unknown", 7, "Unknown error"},
                                           PrintCase{"Negative", -3, "Unknown error"},
                                           PrintCase{"Two", 2, "Unknown error"}),
                         [](const auto &info) { return std::string(info.param.name); });

struct ShowCase {
  const char *name;
  int32_t code;
  const char *where;
  const char *message;
};
void PrintTo(const ShowCase &c, std::ostream *os) { *os << c.name; }

class ShowLastError : public LastError, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ShowLastError, ShowsCodeWhereProgramAndMessageInAnErrorBox) {
  const ShowCase &c = GetParam();
  set_code(c.code);
  const auto run = run_answering_boxes([&] { return show_last_error(c.where); }, BoxAnswer::ok);
  // Without a presenter the call must still return 0, which is checked before the skip.
  if (!run.presenter_available) {
    EXPECT_EQ(run.body_result, 0);
    GTEST_SKIP() << "no presenter for message boxes here";
  }
  EXPECT_EQ(run.body_result, 1);
  // The test program's name, with the suffix of the platform's executables.
  const std::regex expected("Quvarion Error\nQuv error\\(" + std::to_string(c.code) + "\\) " +
                            c.where + " in error_test(\\.exe)?: " + c.message + "\\.\n\n");
  // The whole text must match, title and closing blank line included. `where` and `message` enter
  // the pattern unescaped, so new cases need texts free of regex metacharacters.
  EXPECT_TRUE(std::regex_match(run.shown, expected)) << run.shown;
  EXPECT_EQ(get_last_error(), c.code) << "a report must not change the code";
}

INSTANTIATE_TEST_SUITE_P(Codes, ShowLastError,
                         ::testing::Values(ShowCase{"NoError", 0, "startup", "No error"},
                                           ShowCase{"ConnectionLost", 1, "receive_frame",
                                                    "Data connection lost"},
                                           ShowCase{"Unknown", 7, "step 12", "Unknown error"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(LastError, ShowLastErrorGivesZeroWhenNoBoxCanBeShown) {
  set_code(1);
  const auto result = quv::test::run_without_presenter([] { return show_last_error("here"); });
  if (!result) GTEST_SKIP() << "a presenter is always present here";
  EXPECT_EQ(*result, 0);
}

struct NameCase {
  const char *name;
  std::string command_line;
  std::string program;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// The longest name that is kept and the shortest that is dropped; a name too long gives an empty
// result, not a shortened one.
const std::string name49(49, 'n');
const std::string name50(50, 'n');

class ProgramName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ProgramName, IsTakenFromTheFirstWordAfterItsLastSeparator) {
  const NameCase &c = GetParam();
  char name[quv::program_name_size];
  // The filler makes any byte the extraction leaves unwritten show up as 'x' in the checks below.
  std::memset(name, 'x', sizeof name);
  quv::extract_program_name(c.command_line.c_str(), name);
  EXPECT_EQ(std::string(name), c.program);
  // The name area is zero behind the name, up to its last byte.
  for (std::size_t i = c.program.size(); i < sizeof name; ++i) EXPECT_EQ(name[i], '\0') << i;
}

// A blank ends the word unless it is quoted, and a quote ends an unquoted word. Separators in
// later arguments don't count: `C:\tools\sim.exe D:\runs\a.cfg` is cut at the blank first, giving
// sim.exe and not a.cfg. The length limit applies to the name alone, so a 105-character path
// ending in /sim still gives sim.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ProgramName,
    ::testing::Values(
        NameCase{"WindowsPath", R"(C:\tools\sim.exe -v)", "sim.exe"},
        NameCase{"QuotedPath", R"("C:\tools\sim.exe" -v)", "sim.exe"},
        NameCase{"NoSeparator", "sim.exe -v", "sim.exe"},
        NameCase{"ArgumentWithBackslash", R"(C:\tools\sim.exe D:\runs\a.cfg)", "sim.exe"},
        NameCase{"QuotedArgumentWithBackslash", R"(sim.exe "D:\runs\a.cfg")", "sim.exe"},
        NameCase{"PosixPath", "/usr/local/bin/sim -c /etc/sim/a.cfg", "sim"},
        NameCase{"MixedSeparators", R"(C:/tools\bin/sim.exe)", "sim.exe"},
        NameCase{"QuotedPathWithBlanks", R"("C:\Program Files\Sim Tools\my sim.exe" -v a)",
                 "my sim.exe"},
        NameCase{"UnclosedQuote", R"("C:\tools\my sim.exe)", "my sim.exe"},
        NameCase{"QuoteEndsUnquotedWord", R"(C:\tools\sim.exe"x" -v)", "sim.exe"},
        NameCase{"Exactly49", std::string(R"(C:\a\)") + name49 + " -v", name49},
        NameCase{"Exactly49InQuotes", "\"/" + name49 + "\"", name49},
        NameCase{"LongDirectoryShortName", "/" + name50 + name50 + "/sim", "sim"},
        NameCase{"FiftyIsLeftOut", std::string(R"(C:\a\)") + name50 + " -v", ""},
        NameCase{"FiftyWithoutPath", name50, ""}, NameCase{"EndsWithSeparator", R"(C:\tools\)", ""},
        NameCase{"WordEndsWithSeparator", R"(C:\tools\ -v)", ""},
        NameCase{"QuotedWordEndsWithSeparator", R"("C:\tools\" -v)", ""},
        NameCase{"LeadingBlank", " sim.exe", ""}, NameCase{"Empty", "", ""}),
    [](const auto &info) { return std::string(info.param.name); });

// Null is treated like an empty command line: the area is still cleared to its last byte.
TEST(ProgramNameNull, NullCommandLineGivesEmptyName) {
  char name[quv::program_name_size];
  std::memset(name, 'x', sizeof name);
  quv::extract_program_name(nullptr, name);
  for (char c : name) EXPECT_EQ(c, '\0');
}

}  // namespace
