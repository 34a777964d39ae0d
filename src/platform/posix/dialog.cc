// POSIX message boxes. Three presenters, tried in order: a zenity dialog where a graphical
// session is present (DISPLAY or WAYLAND_DISPLAY set and zenity on the PATH), started
// without a shell from an argument vector; else a conversation on the controlling terminal
// (/dev/tty): the caption, the text and a prompt, answered by a line; else none, and the
// box cannot be shown (0). Terminal conversations are serialised by one lock, so boxes
// shown from several threads at once appear one after another, not interleaved.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/platform.h"

extern char **environ;

namespace quv::platform {
namespace {

constexpr const char *ok_prompt = "[OK] ";
constexpr const char *question_prompt = "[O]K / [C]ancel: ";

bool set_in_environment(const char *name) {
  const char *value = std::getenv(name);
  return value && *value;
}

// The exit status of zenity's dialog, or -1 when it could not be started (none on the PATH).
int run_zenity(BoxKind kind, const char *caption, const char *text) {
  const char *kind_option = kind == BoxKind::question ? "--question"
                            : kind == BoxKind::error  ? "--error"
                                                      : "--info";
  const char *arguments[] = {"zenity", kind_option, "--no-markup",   "--title", caption,
                             "--text", text,        "--ok-label=OK", nullptr,   nullptr};
  if (kind == BoxKind::question) arguments[8] = "--cancel-label=Cancel";

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  // The dialog talks to the display only; it must not read the host's input or write on
  // its output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t child;
  const int spawned = posix_spawnp(&child, "zenity", &actions, nullptr,
                                   const_cast<char *const *>(arguments), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status;
  while (waitpid(child, &status, 0) == -1)
    if (errno != EINTR) return 1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

bool write_text(int fd, const char *text) {
  std::size_t left = std::strlen(text);
  while (left > 0) {
    const ssize_t written = write(fd, text, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

enum class Answer { ok, cancel, other, end_of_input, failed };

// Reads one line of the terminal and keeps its first non-blank character.
Answer read_answer(int fd) {
  char first = '\0';
  for (;;) {
    char c;
    const ssize_t got = read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) return Answer::end_of_input;
    if (got < 0) return Answer::failed;  // a hung-up terminal, for one
    if (c == '\n') break;
    if (first == '\0' && c != ' ' && c != '\t' && c != '\r') first = c;
  }
  if (first == 'o' || first == 'O') return Answer::ok;
  if (first == 'c' || first == 'C') return Answer::cancel;
  return Answer::other;
}

std::mutex terminal_lock;

// 1 or 0 as the box's result, or -1 when the process has no controlling terminal.
int converse_on_terminal(BoxKind kind, const char *caption, const char *text) {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int result = 0;
  {
    std::lock_guard<std::mutex> hold(terminal_lock);
    const bool shown = write_text(fd, "\n") && write_text(fd, caption) && write_text(fd, "\n") &&
                       write_text(fd, text) && write_text(fd, "\n");
    if (shown && kind != BoxKind::question) {
      // Any line, or the end of input, closes an OK box.
      result = write_text(fd, ok_prompt) && read_answer(fd) != Answer::failed ? 1 : 0;
    } else if (shown) {
      Answer answer = Answer::other;
      while (answer == Answer::other && write_text(fd, question_prompt)) answer = read_answer(fd);
      result = answer == Answer::ok ? 1 : 0;
    }
  }
  close(fd);
  return result;
}

}  // namespace

int show_box(BoxKind kind, const char *caption, const char *text) {
  if (set_in_environment("DISPLAY") || set_in_environment("WAYLAND_DISPLAY")) {
    // zenity exits with 0 for OK, with 1 for Cancel and for the window's close button, and
    // with other statuses when it failed. Only a question tells the two answers apart; an
    // information or error box that was closed, however, gives 1.
    const int status = run_zenity(kind, caption, text);
    if (status >= 0) return status == 0 || (status == 1 && kind != BoxKind::question) ? 1 : 0;
  }
  const int result = converse_on_terminal(kind, caption, text);
  return result < 0 ? 0 : result;
}

}  // namespace quv::platform
