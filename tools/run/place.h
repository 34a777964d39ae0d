// Where something was written: a file and the line and column in it (1-based; 0 when not
// known), and the error that a bad scenario raises, which carries the place of the fault.
#pragma once

#include <stdexcept>
#include <string>

namespace quv::run {

struct Place {
  std::string file;
  int line = 0;
  int column = 0;
};

// "FILE:LINE:COLUMN" (the line and column left out when not known).
std::string describe_place(const Place &place);

class ScenarioError : public std::runtime_error {
 public:
  ScenarioError(Place place, const std::string &message)
      : std::runtime_error(message), place_(std::move(place)) {}
  const Place &place() const { return place_; }

 private:
  Place place_;
};

}  // namespace quv::run
