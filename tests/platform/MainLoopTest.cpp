#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/linux/AsioDispatch.h"
#include "platform/linux/MainLoop.h"

namespace velto::platform {
namespace {

// A program's life in small: signals blocked first, a pool running, the loop until `signal`
// arrives from one of the pool's threads (as from anyone else: it targets the process).
int runUntilSignalled(int signal) {
  blockTerminationSignals();
  auto dispatch = std::make_shared<AsioDispatch>(2);
  dispatch->makeSerialQueue("com.tunmo.velto.test.signaller")->async([signal] {
    kill(getpid(), signal);
  });
  return runMainLoop();
}

TEST(MainLoopDeathTest, ReturnsTheTerminationSignalSoTheProgramCanExitCleanly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(std::exit(runUntilSignalled(signal) == signal ? 0 : 1),
                ::testing::ExitedWithCode(0), "");
  }
}

TEST(MainLoopDeathTest, TakesASignalThatArrivedBeforeTheLoop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        kill(getpid(), SIGTERM);
        std::exit(runMainLoop() == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::platform
