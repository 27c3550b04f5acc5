/*
 * Gives the companion's tests a small world of their own: shared directory, notification center,
 * clock and process table. velto passes them to runCommand, so calls in one test see each other's
 * files and the same time, as successive runs of a program would. Tests set the scene with
 * writeFile, keepAlive and advance, then look at the result through readFile and posts.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "companion/Commands.h"
#include "companion/SharedStore.h"
#include "platform/ProcessTable.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/system/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::companion::testing {

// Which daemons a test pretends are running.
class FakeProcessTable final : public platform::ProcessTable {
 public:
  bool isRunning(std::string_view name) const override {
    return running.contains(std::string(name));
  }
  std::set<std::string, std::less<>> running;
};

// The companion's commands on a real temporary shared directory, an in-process notification
// center that counts posts, and a wall clock the test sets.
class CompanionFixture : public ::testing::Test {
 protected:
  static constexpr auto kStart =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 18} + std::chrono::hours(9);

  CompanionFixture() : clock_(std::make_shared<platform::VirtualClock>(kStart)) {}

  struct Run {
    int status = 0;
    std::string out;
    std::string err;
  };

  Run velto(std::vector<std::string> arguments) {
    // New streams for each call, so a Run holds the output of its own command alone.
    std::ostringstream out, err;
    Environment environment{.store = store_,
                            .clock = clock_,
                            .processes = processes_,
                            .searchPath = "/usr/bin:/bin",
                            .out = out,
                            .err = err};
    int status = runCommand(arguments, environment);
    return {status, out.str(), err.str()};
  }

  void writeFile(const std::string& name, std::string_view bytes) {
    // ASSERT_TRUE needs a function that returns void, and it leaves only this helper: after a
    // failed write the test itself goes on.
    ASSERT_TRUE(platform::files::writeAtomically(directory_ / name, bytes));
  }
  std::string readFile(const std::string& name) {
    // The marker keeps a missing file apart from an empty one, and it is not valid JSON.
    return platform::files::readFile(directory_ / name).value_or("<missing>");
  }
  // A companion's sign of life, as fresh as the test's clock says.
  void keepAlive() {
    writeFile("prompter-alive", "alive");
    // The write stamps the file with the machine's time, which has nothing to do with the virtual
    // clock, so the time is set by hand.
    std::filesystem::last_write_time(directory_ / "prompter-alive",
                                     std::chrono::file_clock::from_sys(now()));
  }
  std::size_t posts(const std::string& name) const { return center_->postCountForTesting(name); }
  void advance(std::chrono::system_clock::duration by) { clock_->setWallClock(clock_->now() + by); }
  std::chrono::system_clock::time_point now() const { return clock_->now(); }

  velto::testing::TempDirectory directory_;
  std::shared_ptr<platform::FakeNotificationCenter> center_ =
      std::make_shared<platform::FakeNotificationCenter>();
  // Members are built in the order they are declared; directory_ and center_ must stay above this
  // line.
  SharedStore store_{directory_.path(), center_};
  std::shared_ptr<platform::VirtualClock> clock_;
  FakeProcessTable processes_;
};

}  // namespace velto::companion::testing
