// UTF-8 and the UTF-16 of the Windows interface: every path and message the tools hold is
// UTF-8, and turns wide only where it meets a Windows call. Windows only; no state.
#pragma once

#include <string>

namespace quv::tools {

std::wstring widen(const std::string &text);
std::string narrow(const std::wstring &text);

// The system's text for an error code (GetLastError()), without its line end.
std::string system_error_text(unsigned long code);

}  // namespace quv::tools
