// The staged end of the runner's children, the same on every platform: the grace to end by
// themselves, an end request and the grace again, then the end at once; each process that
// needed more than the grace is named. The platform's calls are in children_posix.cc and
// children_win32.cc.
#include "run/children.h"

#include <cstdio>

#include "common/owned_directory.h"

namespace quv::run {

std::vector<std::string> end_children(const std::vector<Child *> &children, double grace) {
  std::vector<std::string> forced;
  const auto wait_all = [&] {
    for (Child *child : children) child->wait_for_end(grace);
  };
  wait_all();
  std::vector<Child *> signalled;
  for (Child *child : children)
    if (!child->has_ended()) {
      child->ask_to_end();
      signalled.push_back(child);
    }
  wait_all();
  for (Child *child : signalled) {
    if (child->has_ended()) {
      forced.push_back("process " + std::to_string(child->pid()) + " did not end within " +
                       seconds_text(grace) + " by itself and was ended by " + kEndRequestName);
      continue;
    }
    child->end_now();
    child->wait_for_end(60.0);
    forced.push_back("process " + std::to_string(child->pid()) + " did not end on " +
                     kEndRequestName + " and was killed");
  }
  for (auto &line : end_left_behind(children, grace)) forced.push_back(std::move(line));
  // A quv-fmu that crashed or was killed may have left its scratch directory: its pid in the
  // name is now no process's.
  tools::remove_abandoned_directories("quv-fmu");
  return forced;
}

std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

}  // namespace quv::run
