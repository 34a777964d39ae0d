// Message boxes: each call formats its text by the printf rules into a 4096-byte area of
// its own stack frame (cut after 4095 characters) and hands it to the platform presenter,
// which blocks the calling thread until the box is answered. No state is shared between
// calls, so any thread may show a box at any time; the last-error code is never touched.
#include "quv/dialog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

namespace {

using quv::platform::BoxKind;

constexpr int text_area_size = 4096;

int show_formatted(BoxKind kind, const char *caption, const char *format, std::va_list args) {
  if (!format) return 0;
  char text[text_area_size];
  // vsnprintf keeps the first 4095 characters of a longer text and always ends it.
  if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
  return quv::platform::show_box(kind, caption, text);
}

}  // namespace

extern "C" {

QUV_API int message_box(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = show_formatted(BoxKind::message, "Quvarion Message", format, args);
  va_end(args);
  return result;
}

QUV_API int question_box(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = show_formatted(BoxKind::question, "Quvarion Question", format, args);
  va_end(args);
  return result;
}

QUV_API int error_box(const char *format, ...) {
  std::va_list args;
  va_start(args, format);
  const int result = show_formatted(BoxKind::error, "Quvarion Error", format, args);
  va_end(args);
  return result;
}

}  // extern "C"
