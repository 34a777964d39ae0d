// Windows message boxes: MessageBoxA without an owner window, modal to the calling thread.
#include <windows.h>

#include "platform/platform.h"

namespace quv::platform {

int show_box(BoxKind kind, const char *caption, const char *text) {
  UINT style = MB_ICONINFORMATION | MB_OK;                                  // 0x40
  if (kind == BoxKind::question) style = MB_ICONINFORMATION | MB_OKCANCEL;  // 0x41
  if (kind == BoxKind::error) style = MB_ICONERROR | MB_OK;                 // 0x10
  // IDCANCEL, a failed box (0) and any other code all mean "not OK".
  return MessageBoxA(nullptr, text, caption, style) == IDOK ? 1 : 0;
}

}  // namespace quv::platform
