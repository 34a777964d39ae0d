// A fixture for the tests of port files: a temporary directory of the test's own and the one
// file in it, ports.txt, written byte for byte as the test gives it. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temporary_directory.h"

namespace quv::test {

class PortFileTest : public testing::Test {
 protected:
  std::string path() const { return (dir_ / "ports.txt").string(); }

  void write(const std::string &content) {
    std::ofstream file(path(), std::ios::binary);
    file << content;
  }

  TemporaryDirectory dir_{"quv_port_file_test"};
};

}  // namespace quv::test
