// quv-registryd on its well-known port 6723, registered with through the library's
// send_description_to_daemon. These tests hold the daemon_port lock; the port may still be
// taken for a moment by another program, so the daemon is started again until it listens.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "quv/network.h"
#include "support/daemon_process.h"

namespace {

using namespace quv::test;
using Clock = std::chrono::steady_clock;

class DaemonOnItsPort : public ::testing::Test {
 protected:
  // A round that does not end with the daemon listening on QUV_DAEMON_PORT waits for the process
  // to end and keeps its error text before make_unique replaces it, so the last reason can be
  // shown once the 60 seconds have run out. A program that cannot be started at all ends the setup
  // at once.
  void SetUp() override {
    init_network();
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    std::string errors;
    while (Clock::now() < deadline) {
      daemon = std::make_unique<DaemonProcess>();
      ASSERT_TRUE(daemon->start({"--address", "127.0.0.1"}))
          << "cannot start " << daemon_program_path();
      if (daemon->wait_listening() == QUV_DAEMON_PORT) return;
      daemon->wait_exit(30000);
      errors = daemon->error_output();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    FAIL() << "the daemon never got port 6723: " << errors;
  }

  // The stop request has to come before the wait, since a daemon that was not asked to stop would
  // use up the 30 seconds.
  void TearDown() override {
    if (daemon) {
      EXPECT_TRUE(daemon->request_stop(DaemonProcess::Stop::terminate));
      EXPECT_EQ(daemon->wait_exit(30000), 0) << daemon->error_output();
    }
    clean_network();
  }

  // Compares the end of a line with a blank plus the description, so the text in front does not
  // matter. The size check comes first because the start position, line size minus description
  // size minus 1, is unsigned and would wrap round for a shorter line.
  bool printed(const std::string &description) {
    return daemon
        ->wait_for_line(
            [&](const std::string &line) {
              return line.size() > description.size() &&
                     line.compare(line.size() - description.size() - 1, std::string::npos,
                                  " " + description) == 0;
            },
            20000)
        .has_value();
  }

  std::unique_ptr<DaemonProcess> daemon;
};

TEST_F(DaemonOnItsPort, AcknowledgesRegistrationsFromTheLibrary) {
  struct Case {
    const char *host;
    std::string description;
  };
  const Case cases[] = {{"127.0.0.1", "plant model via the library"},
                        {"localhost", "rig on a named host"},
                        {"127.0.0.1", std::string(255, 'd')}};
  for (const Case &registration : cases) {
    EXPECT_EQ(send_description_to_daemon(0, registration.host, registration.description.c_str()), 1)
        << registration.host;
    EXPECT_TRUE(printed(registration.description)) << registration.description;
  }
}

}  // namespace
