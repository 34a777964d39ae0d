/*
 * Checks what message_box, question_box and error_box show, what they return and whether they
 * disturb the last error code. One group hands a body to run_answering_boxes, which yields the
 * body's result, the text shown and whether a presenter was there; those results are compared with
 * strings built by box(). Another test runs the same calls through run_without_presenter and
 * expects zeros. Outside Windows, a fixture puts a scripted zenity on the PATH, so that its exit
 * status picks the answer and its log reveals the exact arguments. That fixture changes the
 * process environment, so each test must put it back.
 */
#include "quv/dialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quv/error.h"
#include "support/box_answerer.h"
#include "support/temporary_directory.h"

namespace {

using quv::test::BoxAnswer;
using quv::test::BoxRun;
using quv::test::run_answering_boxes;

// A box as the person saw it: caption and text, each ending a line.
std::string box(const std::string &caption, const std::string &text) {
  return caption + "\n" + text + "\n";
}

// Runs body answering its boxes; false (and the check of the result 0) when no presenter
// is there.
bool answered(const BoxRun &run) {
  if (run.presenter_available) return true;
  // EXPECT fits here because ASSERT needs a function returning void. The skip is left to the
  // caller, since GTEST_SKIP returns just from the function that contains it.
  EXPECT_EQ(run.body_result, 0) << "a box that cannot be shown gives 0";
  return false;
}

struct KindCase {
  const char *name;
  // The three box functions share this printf-like signature, which lets one test body run every
  // kind.
  int (*show)(const char *, ...);
  const char *caption;
  BoxAnswer answer;
  int result;
};
void PrintTo(const KindCase &c, std::ostream *os) { *os << c.name; }

class BoxKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(BoxKinds, ShowCaptionAndTextAndGiveTheResultOfTheButton) {
  const KindCase &c = GetParam();
  const char *text = "Can't create thread for QuvController.";
  // The text itself is the format here, which works because it holds no percent sign.
  const auto run = run_answering_boxes([&] { return c.show(text); }, c.answer);
  if (!answered(run)) GTEST_SKIP() << "no presenter for message boxes here";
  EXPECT_EQ(run.body_result, c.result);
  EXPECT_EQ(run.shown, box(c.caption, text));
}

// A box with OK only is closed by either answer and gives 1; only the question's Cancel
// gives 0, never the platform's own code for Cancel.
INSTANTIATE_TEST_SUITE_P(
    Answers, BoxKinds,
    ::testing::Values(
        KindCase{"MessageOk", message_box, "Quvarion Message", BoxAnswer::ok, 1},
        KindCase{"MessageClosed", message_box, "Quvarion Message", BoxAnswer::cancel, 1},
        KindCase{"QuestionOk", question_box, "Quvarion Question", BoxAnswer::ok, 1},
        KindCase{"QuestionCancel", question_box, "Quvarion Question", BoxAnswer::cancel, 0},
        KindCase{"ErrorOk", error_box, "Quvarion Error", BoxAnswer::ok, 1},
        KindCase{"ErrorClosed", error_box, "Quvarion Error", BoxAnswer::cancel, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Dialog, FormatsTheTextByPrintfRules) {
  const auto run = run_answering_boxes(
      [] {
        return message_box("%d%% of %s, %.2f, %5s|%-3d|", 50, "run", 2.5, "ab", 7) +
               // A text that holds a percent sign goes through "%s" unchanged.
               message_box("%s", "100% sure, %d stays");
      },
      BoxAnswer::ok);
  if (!answered(run)) GTEST_SKIP() << "no presenter for message boxes here";
  // Each box gives 1 for OK, so 2 means that both were shown and answered.
  EXPECT_EQ(run.body_result, 2);
  // %5s pads "ab" on the left to five characters and %-3d pads 7 on the right to three, hence the
  // uneven spaces.
  EXPECT_EQ(run.shown, box("Quvarion Message", "50% of run, 2.50,    ab|7  |") +
                           box("Quvarion Message", "100% sure, %d stays"));
}

TEST(Dialog, CutsALongTextAfter4095Characters) {
  std::string text;
  // Counting numbers instead of one repeated letter make the text differ from place to place, so a
  // cut that lost or shifted a part would show. The loop may overshoot 5000, which the resize
  // trims.
  for (int i = 0; text.size() < 5000; ++i) text += std::to_string(i) + ",";
  text.resize(5000);
  const auto run =
      run_answering_boxes([&] { return error_box("%s", text.c_str()); }, BoxAnswer::ok);
  if (!answered(run)) GTEST_SKIP() << "no presenter for message boxes here";
  EXPECT_EQ(run.body_result, 1);
  // Of the 5000 characters the last 905 are dropped, and the result is still 1: a cut is no
  // failure.
  EXPECT_EQ(run.shown, box("Quvarion Error", text.substr(0, 4095)));
}

TEST(Dialog, ShowsATextOfExactly4095CharactersWhole) {
  // The closing "z" is character 4095, so a limit one too small would lose it visibly.
  const std::string text = std::string(4094, 'a') + "z";
  const auto run =
      run_answering_boxes([&] { return message_box("%s", text.c_str()); }, BoxAnswer::ok);
  if (!answered(run)) GTEST_SKIP() << "no presenter for message boxes here";
  EXPECT_EQ(run.shown, box("Quvarion Message", text));
}

TEST(Dialog, ShowsBoxesFromSeveralThreadsAtOnce) {
  const auto run = run_answering_boxes(
      [] {
        int first = 0;
        int second = 0;
        std::thread a([&] { first = question_box("from %s", "a"); });
        std::thread b([&] { second = question_box("from %s", "b"); });
        a.join();
        b.join();
        return first + second;
      },
      BoxAnswer::ok);
  if (!answered(run)) GTEST_SKIP() << "no presenter for message boxes here";
  EXPECT_EQ(run.body_result, 2);
  const std::string a = box("Quvarion Question", "from a");
  const std::string b = box("Quvarion Question", "from b");
  // Either thread may come first, but each box must appear whole: caption and text of one may not
  // mix with the other's.
  EXPECT_TRUE(run.shown == a + b || run.shown == b + a) << run.shown;
}

TEST(Dialog, LeavesTheLastErrorCodeAlone) {
  const auto run = run_answering_boxes(
      [] {
        // A nonzero start value reveals a box that clears the code as well as one that sets its
        // own. The code is read before the reset, which keeps the 7 from leaking into later tests.
        __quv_error = 7;
        message_box("x");
        question_box("y");
        error_box("z");
        const int code = get_last_error();
        init_get_last_error();
        return code;
      },
      BoxAnswer::cancel);
  // answered() is not used: without a presenter it would expect 0, while this body returns the
  // error code, which must be 7 either way.
  EXPECT_EQ(run.body_result, 7);
}

TEST(Dialog, GivesZeroWhenNoBoxCanBeShown) {
  // The weights keep the three results apart in one number: 10, for example, would mean that just
  // the question gave 1.
  const auto result = quv::test::run_without_presenter(
      [] { return message_box("a") * 100 + question_box("b") * 10 + error_box("c"); });
  if (!result) GTEST_SKIP() << "a presenter is always present here";
  EXPECT_EQ(*result, 0);
}

#ifndef _WIN32
// The graphical presenter, with a stand-in zenity first on the PATH: it writes its arguments
// one per line to $QUV_ZENITY_LOG and exits with $QUV_ZENITY_STATUS.
class GraphicalPresenter : public testing::Test {
 protected:
  void SetUp() override {
    const auto program = dir_ / "zenity";
    // The stream is a temporary, so the script is flushed and closed before it is made executable.
    // The quoted "$@" keeps an argument with spaces in one piece, and the redirection starts the
    // log afresh on each run.
    std::ofstream(program) << "#!/bin/sh\n"
                              "for argument in \"$@\"; do printf '%s\\n' \"$argument\"; done"
                              " >\"$QUV_ZENITY_LOG\"\n"
                              "exit \"$QUV_ZENITY_STATUS\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    for (const char *name : {"PATH", "DISPLAY", "WAYLAND_DISPLAY"}) {
      const char *value = std::getenv(name);
      // nullopt records a variable that was not set, as distinct from one set to an empty text, so
      // that TearDown can remove it again.
      saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
    }
    // PATH is replaced, not extended, so an installed zenity can't be picked up instead. The
    // script still starts because it names its shell by absolute path.
    setenv("PATH", dir_.path().c_str(), 1);
    setenv("DISPLAY", ":97", 1);
    unsetenv("WAYLAND_DISPLAY");
    setenv("QUV_ZENITY_LOG", (dir_ / "arguments").c_str(), 1);
  }
  void TearDown() override {
    // Setting an absent variable to an empty text would not restore it, hence the two branches.
    for (const auto &[name, value] : saved_)
      value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    unsetenv("QUV_ZENITY_LOG");
    unsetenv("QUV_ZENITY_STATUS");
  }

  // Returns the whole log, or an empty text if the script never ran, which then fails the
  // comparison with the expected arguments.
  std::string arguments() const {
    std::ostringstream text;
    text << std::ifstream(dir_ / "arguments").rdbuf();
    return text.str();
  }

 private:
  quv::test::TemporaryDirectory dir_{"quv_dialog_test"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ZenityCase {
  const char *name;
  int (*show)(const char *, ...);
  // Kept as text because it travels through the environment to the script's exit command.
  const char *status;  // zenity's exit status
  int result;
  const char *arguments;  // what zenity was given, one per line
};

class ZenityBoxes : public GraphicalPresenter, public testing::WithParamInterface<ZenityCase> {};
void PrintTo(const ZenityCase &c, std::ostream *os) { *os << c.name; }

// The text reaches zenity as one argument, untouched by any shell. Its status 1 is Cancel or
// the window's close button: a question gives 0 for it, the other boxes 1, as on Windows. A
// zenity that failed (status 255) gives 0.
TEST_P(ZenityBoxes, GetCaptionAndTextAsArgumentsAndGiveTheResultOfTheButton) {
  const ZenityCase &c = GetParam();
  // Must come before the box is shown, since the script reads the status from the environment it
  // inherits.
  setenv("QUV_ZENITY_STATUS", c.status, 1);
  // Quotes, a variable, a semicolon, backticks and a pipe would each change if a shell parsed the
  // text, and the tags would if it were taken as markup.
  EXPECT_EQ(c.show("%s", "it's \"$HOME\"; `id` | <b>x</b>"), c.result);
  EXPECT_EQ(arguments(), c.arguments);
}

// Joins adjacent string literals, so the parameters must be literals too. The text repeats the one
// in the test body, and the two must change together. extra holds further argument lines, each
// with its own newline, or "" for none.
#define ZENITY_ARGUMENTS(kind, caption, extra)       \
  kind "\n--no-markup\n--title\n" caption            \
       "\n--text\nit's \"$HOME\"; `id` | <b>x</b>\n" \
       "--ok-label=OK\n" extra

INSTANTIATE_TEST_SUITE_P(
    Answers, ZenityBoxes,
    ::testing::Values(
        ZenityCase{"MessageOk", message_box, "0", 1,
                   ZENITY_ARGUMENTS("--info", "Quvarion Message", "")},
        ZenityCase{"MessageClosed", message_box, "1", 1,
                   ZENITY_ARGUMENTS("--info", "Quvarion Message", "")},
        ZenityCase{"MessageZenityFailed", message_box, "255", 0,
                   ZENITY_ARGUMENTS("--info", "Quvarion Message", "")},
        ZenityCase{"QuestionOk", question_box, "0", 1,
                   ZENITY_ARGUMENTS("--question", "Quvarion Question", "--cancel-label=Cancel\n")},
        ZenityCase{"QuestionCancel", question_box, "1", 0,
                   ZENITY_ARGUMENTS("--question", "Quvarion Question", "--cancel-label=Cancel\n")},
        ZenityCase{"ErrorOk", error_box, "0", 1, ZENITY_ARGUMENTS("--error", "Quvarion Error", "")},
        ZenityCase{"ErrorClosed", error_box, "1", 1,
                   ZENITY_ARGUMENTS("--error", "Quvarion Error", "")},
        ZenityCase{"QuestionZenityFailed", question_box, "255", 0,
                   ZENITY_ARGUMENTS("--question", "Quvarion Question", "--cancel-label=Cancel\n")}),
    [](const auto &info) { return std::string(info.param.name); });
#endif

}  // namespace
