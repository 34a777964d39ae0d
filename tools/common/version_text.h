// The text of --version, the same for every program of the project.
#pragma once

#include <string>

namespace quv::tools {

// "PROGRAM (Quvarion) VERSION\n", VERSION being the project's (quv/version.h).
std::string version_text(const char *program);

}  // namespace quv::tools
