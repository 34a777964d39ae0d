// Answers message boxes on the platform's real presenter, for tests of code that shows
// them. Linux: the body runs in a forked child whose controlling terminal is a
// pseudo-terminal (DISPLAY and WAYLAND_DISPLAY unset, so the terminal presenter is used);
// the parent reads the terminal, records each box and answers its prompt. Windows: the
// body runs on the calling thread while a second thread finds each box of this process,
// records its caption and text and presses OK or Cancel.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quv::test {

// The button pressed on every box. A box without a Cancel button is closed with OK.
enum class BoxAnswer { ok, cancel };

struct BoxRun {
  bool presenter_available;  // false when no box could be shown here (see below)
  int body_result;           // what body returned
  // What the person saw: for each box shown, in order, its caption, a line break, its
  // text and a line break.
  std::string shown;
};

// Runs body where the platform's real presenter shows its boxes, and answers every box
// that body shows with `answer`. presenter_available is false when no display is there
// (Wine without DISPLAY): body then still runs, and every box it shows gives 0.
// On Linux body runs in a child process: what it changes is not seen by the caller, and a
// failed assertion inside it is reported as a failure of the calling test.
BoxRun run_answering_boxes(const std::function<int()> &body, BoxAnswer answer);

// Runs body where no box can be shown: Linux, a child process without a controlling
// terminal and without DISPLAY and WAYLAND_DISPLAY; Windows, only under Wine without a
// display. nullopt when that cannot be arranged here.
std::optional<int> run_without_presenter(const std::function<int()> &body);

}  // namespace quv::test
