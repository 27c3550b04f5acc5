#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/linux/core/AsioDispatch.h"
#include "platform/linux/core/MainLoop.h"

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
  // Each of them would end the process at once by default.
  for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO,
                     SIGPWR, SIGXCPU, SIGXFSZ, SIGRTMIN, SIGRTMAX}) {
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

TEST(MainLoopDeathTest, HangUpReloadsAndGoesOnWaiting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        int reloads = 0;
        kill(getpid(), SIGHUP);
        int ended = runMainLoop([&reloads] {
          // The second signal arrives while the loop still runs: a hang-up did not end it.
          if (++reloads == 1) kill(getpid(), SIGTERM);
        });
        std::exit(ended == SIGTERM && reloads == 1 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MainLoopDeathTest, AWriteToAClosedPipeFailsInsteadOfEndingTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        blockTerminationSignals();
        int ends[2];
        if (pipe(ends) != 0) std::exit(2);
        close(ends[0]);
        std::exit(write(ends[1], "x", 1) == -1 && errno == EPIPE ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velto::platform
