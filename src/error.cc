// The process-wide last-error code and its reports. The code is one int32 word written by
// the receive path on any thread (receiver threads of data lines included) and read by any
// thread, always whole, through std::atomic_ref. Each report reads it once, so the number
// and the message shown belong to the same code; the reports keep their working text in
// the call, so several threads may report at once.
#include "quv/error.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "program_name.h"
#include "quv/dialog.h"

// Exported through their declarations in quv/error.h.
extern "C" {
int32_t __quv_error = QUV_NO_ERROR;
const char *const mc_error_msgs[2] = {"No error", "Data connection lost"};
}

namespace quv {

void extract_program_name(const char *command_line, char *name) {
  std::memset(name, 0, program_name_size);
  if (!command_line) return;
  const char *word = command_line;
  const char *end;
  if (*word == '"') {
    ++word;
    end = std::strchr(word, '"');
    if (!end) end = word + std::strlen(word);
  } else {
    end = word + std::strcspn(word, " \"");
  }
  const char *start = word;
  for (const char *c = word; c != end; ++c)
    if (*c == '\\' || *c == '/') start = c + 1;
  const auto length = static_cast<std::size_t>(end - start);
  if (length < program_name_size) std::memcpy(name, start, length);
}

namespace {

int32_t read_code() {
  return std::atomic_ref<int32_t>(__quv_error).load(std::memory_order_relaxed);
}

// Codes without an entry in mc_error_msgs are reported with this text; the table itself
// keeps its two entries.
const char *message_of(int32_t code) {
  return code == QUV_NO_ERROR || code == QUV_DATA_CONNECTION_LOST ? mc_error_msgs[code]
                                                                  : "Unknown error";
}

}  // namespace
}  // namespace quv

extern "C" {

QUV_API int get_last_error(void) { return quv::read_code(); }

QUV_API int init_get_last_error(void) {
  std::atomic_ref<int32_t>(__quv_error).store(QUV_NO_ERROR, std::memory_order_relaxed);
  return QUV_NO_ERROR;
}

QUV_API int show_last_error(const char *where) {
  char name[quv::program_name_size];
  std::string line;
  try {
    line = quv::platform::command_line();
  } catch (...) {
    // Without the command line the box still shows, with an empty program name.
  }
  quv::extract_program_name(line.c_str(), name);
  const int32_t code = quv::read_code();
  return error_box("Quv error(%d) %s in %s: %s.\n", static_cast<int>(code), where ? where : "",
                   name, quv::message_of(code));
}

QUV_API int print_last_error(void) {
  // Before anything else: any later call may change the thread's system error.
  const long system_error = quv::platform::last_system_error();
  const int32_t code = quv::read_code();
  return std::fprintf(stderr, "Quv: error %d (Windows %ld): %s.\n", static_cast<int>(code),
                      system_error, quv::message_of(code));
}

}  // extern "C"
