#include "support/box_answerer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <mutex>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/forked_child.h"
#endif

namespace quv::test {

#ifdef _WIN32

namespace {

// Whether this process can show windows at all. Wine without an X display cannot (and
// MessageBoxA then fails at once); note that a wineserver started without DISPLAY keeps its
// desktop display-less for every later process, whatever their DISPLAY says.
bool display_present() {
  HWND probe = CreateWindowExA(0, "STATIC", "probe", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                               nullptr, nullptr);
  if (!probe) return false;
  DestroyWindow(probe);
  return true;
}

struct BoxSearch {
  DWORD process;
  HWND found;
};

BOOL CALLBACK match_box(HWND window, LPARAM search_address) {
  auto *search = reinterpret_cast<BoxSearch *>(search_address);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  char class_name[16] = {};
  GetClassNameA(window, class_name, sizeof class_name);
  // Tests run in parallel on one desktop: only this process's dialogs are ours.
  if (process == search->process && std::strcmp(class_name, "#32770") == 0 &&
      IsWindowVisible(window)) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

HWND find_box() {
  BoxSearch search{GetCurrentProcessId(), nullptr};
  EnumWindows(match_box, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::string window_text(HWND window) {
  char text[8192] = {};
  GetWindowTextA(window, text, sizeof text);
  return text;
}

}  // namespace

BoxRun run_answering_boxes(const std::function<int()> &body, BoxAnswer answer) {
  BoxRun run{display_present(), 0, {}};
  if (!run.presenter_available) {
    run.body_result = body();
    return run;
  }
  std::atomic<bool> done{false};
  std::string shown;
  std::thread answerer([&] {
    while (!done.load()) {
      HWND box = find_box();
      if (!box) {
        Sleep(5);
        continue;
      }
      // The message of a box is its static control 0xFFFF.
      shown += window_text(box) + "\n";
      HWND text = GetDlgItem(box, 0xFFFF);
      shown += (text ? window_text(text) : std::string()) + "\n";
      int button = IDOK;
      if (answer == BoxAnswer::cancel && GetDlgItem(box, IDCANCEL)) button = IDCANCEL;
      // Pressed again each second until the box is gone, in case a press came too early.
      while (!done.load() && IsWindow(box) && IsWindowVisible(box)) {
        PostMessageA(box, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(box, button)));
        for (int i = 0; i < 200 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(5);
      }
    }
  });
  run.body_result = body();
  done.store(true);
  answerer.join();
  run.shown = shown;
  return run;
}

std::optional<int> run_without_presenter(const std::function<int()> &body) {
  if (display_present()) return std::nullopt;
  return body();
}

#else  // POSIX

namespace {

constexpr const char *ok_prompt = "\n[OK] ";
constexpr const char *question_prompt = "\n[O]K / [C]ancel: ";
constexpr auto run_limit = std::chrono::seconds(90);

bool ends_with(const std::string &text, const char *end) {
  const std::size_t length = std::strlen(end);
  return text.size() >= length && text.compare(text.size() - length, length, end) == 0;
}

}  // namespace

BoxRun run_answering_boxes(const std::function<int()> &body, BoxAnswer answer) {
  BoxRun run{false, 0, {}};
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return run;
  }
  // The body's own output goes where the test's goes; only /dev/tty is the pseudo-terminal.
  const int saved_out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int saved_err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  std::fflush(nullptr);
  int terminal = -1;
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    close(report[0]);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    // No echo and no output processing: the parent reads exactly what was written.
    termios modes;
    if (tcgetattr(0, &modes) == 0) {
      modes.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      tcsetattr(0, TCSANOW, &modes);
    }
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    finish_child(report[1], body());
  }
  close(saved_out);
  close(saved_err);
  close(report[1]);
  if (child < 0) {
    ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    close(report[0]);
    return run;
  }
  run.presenter_available = true;

  // Everything written since the last answer; a box is complete when it ends with a prompt.
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + run_limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{terminal, POLLIN, 0};
    const int polled = poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      ADD_FAILURE() << "the body did not finish within " << run_limit.count()
                    << " s; the terminal shows: " << pending;
      kill(child, SIGKILL);
      break;
    }
    char chunk[4096];
    const ssize_t got = read(terminal, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // EIO: every end of the terminal's child side is closed
    pending.append(chunk, static_cast<std::size_t>(got));
    const bool question = ends_with(pending, question_prompt);
    if (!question && !ends_with(pending, ok_prompt)) continue;
    // A box is written as a blank line, its caption, its text and the prompt.
    const std::size_t prompt_length = std::strlen(question ? question_prompt : ok_prompt);
    const std::size_t skip = pending.front() == '\n' ? 1 : 0;
    run.shown += pending.substr(skip, pending.size() - prompt_length - skip + 1);
    pending.clear();
    const char *reply = !question ? "\n" : answer == BoxAnswer::ok ? "o\n" : "c\n";
    write_fully(terminal, reply, std::strlen(reply));
  }
  run.shown += pending;
  close(terminal);
  run.body_result = collect_child(child, report[0]);
  return run;
}

std::optional<int> run_without_presenter(const std::function<int()> &body) {
  return run_in_child(
      [] {
        // A new session has no controlling terminal, so /dev/tty cannot be opened.
        setsid();
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        return true;
      },
      body);
}

#endif

}  // namespace quv::test
