// A controller held by a test: released with free_controller when the holder goes, unless the
// test hands it to term_controller or free_controller itself first (release()). Header-only,
// so that it binds to whichever build of the library (shared or static) the test program links.
#pragma once

#include <memory>

#include "quv/control.h"

namespace quv::test {

struct ControllerDeleter {
  void operator()(QuvController *controller) const { free_controller(controller); }
};
using ControllerPtr = std::unique_ptr<QuvController, ControllerDeleter>;

}  // namespace quv::test
