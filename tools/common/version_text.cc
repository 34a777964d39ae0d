// See version_text.h.
#include "common/version_text.h"

#include "quv/version.h"

namespace quv::tools {

std::string version_text(const char *program) {
  return std::string(program) + " (Quvarion) " + QUV_VERSION_STRING + "\n";
}

}  // namespace quv::tools
