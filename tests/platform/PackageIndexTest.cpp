/*
 * Checks which paths a package index claims when its folder can be read, when the build throws and
 * when the folder cannot be listed. Each question goes through a helper that asks on a separate
 * thread and gives up after a deadline, so a caller left waiting shows up as a failed expectation.
 * A log sink gathers the index's messages beside the answers, letting the tests count log lines
 * per failure. A failed result is kept until the folder's modification time moves, so tests that
 * want a rebuild move it first.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Logger.h"
#include "platform/linux/identity/PackageIndex.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// Long enough for any build of a small folder; a waiter still waiting then waits for good.
constexpr auto kDeadline = 20s;

class PackageIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Logger::setSink([this](const LogRecord& record) {
      if (record.category == "packages") errors.push_back(record.message);
    });
    std::filesystem::create_directory(info);
    std::ofstream(info / "tool.list") << "/usr/bin/tool\n";
  }
  void TearDown() override { Logger::setSink(previous_); }

  // Whether the index owns the path, asked on another thread, or nothing when the answer did not
  // come before the deadline (the thread then keeps the index alive).
  std::optional<bool> ownsBeforeDeadline(const std::string& path) {
    // The detached thread may outlive this call after a timeout, so it shares ownership of the
    // promise; a promise on this stack would be gone when it answers.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    std::thread([index = index, answer, path] {
      try {
        answer->set_value(index->owns(path));
      } catch (...) {
        // An exception leaving the thread would end the whole process; stored here, it is rethrown
        // by get() on the test's thread.
        answer->set_exception(std::current_exception());
      }
    }).detach();
    if (future.wait_for(kDeadline) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
  // Steps the time from its current value instead of using the clock, so two changes in quick
  // succession still give different times.
  void changeFolder() {
    std::filesystem::last_write_time(
        info, std::filesystem::last_write_time(info) + std::chrono::seconds(1));
  }

  velto::testing::TempDirectory temp;
  std::filesystem::path info = temp / "info";
  std::shared_ptr<PackageIndex> index = std::make_shared<PackageIndex>(info);
  std::vector<std::string> errors;

 private:
  LogSink previous_;
};

TEST_F(PackageIndexTest, AFailedBuildOwnsNothingIsLoggedOnceAndNeverLeavesAWaiterHanging) {
  int builds = 0;
  index->setBuildHookForTesting([&builds] {
    ++builds;
    throw std::runtime_error("directory iteration failed");
  });
  EXPECT_EQ(ownsBeforeDeadline("/usr/bin/tool"), false) << "the first build";
  EXPECT_EQ(ownsBeforeDeadline("/usr/bin/tool"), false) << "a later caller";
  EXPECT_EQ(builds, 1) << "the failed index stands until the folder changes";
  changeFolder();
  // The second failed build adds no message: errors still holds one entry after two builds.
  EXPECT_EQ(ownsBeforeDeadline("/usr/bin/tool"), false) << "a rebuild that fails again";
  EXPECT_EQ(builds, 2);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("cannot read the package lists"), std::string::npos) << errors[0];

  // Removing the hook is not enough by itself, since the failed index stands until the folder's
  // time moves.
  index->setBuildHookForTesting(nullptr);
  changeFolder();
  EXPECT_EQ(ownsBeforeDeadline("/usr/bin/tool"), true) << "recovered once the folder changes";
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(PackageIndexTest, AFolderThatCannotBeListedIsAFailedBuild) {
  struct Case {
    const char* hazard;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"no folder", [](const auto&) {}},
      {"a file in its place", [](const auto& path) { std::ofstream(path) << "x"; }},
  };
  for (const auto& c : cases) {
    velto::testing::TempDirectory directory;
    auto path = directory / "info";
    c.make(path);
    index = std::make_shared<PackageIndex>(path);
    errors.clear();
    EXPECT_EQ(ownsBeforeDeadline("/usr/bin/tool"), false) << c.hazard;
    EXPECT_EQ(errors.size(), 1u) << c.hazard;
  }
}

}  // namespace
}  // namespace velto::platform
