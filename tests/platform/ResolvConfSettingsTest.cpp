/*
 * Feeds a resolver file of various kinds to the settings object and checks the servers it reports
 * and the errors it logs. The settings are created on a helper thread with a time limit, because
 * opening a FIFO can block. Errors reach the test through a log sink guarded by a mutex, and are
 * read as a copy. One test covers files that give no servers, the other a usable file that
 * replaces a FIFO while the settings object is alive.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/Logger.h"
#include "platform/linux/dns/ResolvConfSettings.h"
#include "tests/support/TempDirectory.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ResolvConfSettingsTest : public ::testing::Test {
 protected:
  ResolvConfSettingsTest() {
    previous_ = Logger::setSink([this](const LogRecord& record) {
      std::lock_guard guard(lock_);
      if (record.category == "resolv-conf") errors_.push_back(record.message);
    });
  }
  // Runs before the members are destroyed, so the sink is swapped out while the lock and list it
  // writes to still exist.
  ~ResolvConfSettingsTest() override { Logger::setSink(previous_); }

  std::vector<std::string> errors() const {
    std::lock_guard guard(lock_);
    return errors_;
  }

  // Created off this thread: an open that waits for a FIFO's writer fails the test instead of
  // hanging it (the writer this then opens lets it go).
  std::shared_ptr<ResolvConfSettings> createWithin(std::chrono::seconds deadline) {
    auto created =
        std::async(std::launch::async, [this] { return ResolvConfSettings::create(file, {}, 53); });
    if (created.wait_for(deadline) != std::future_status::ready) {
      // O_NONBLOCK keeps this open from blocking in turn: with no reader on the FIFO it fails at
      // once. The get() below then waits for the released creation to finish.
      ADD_FAILURE() << "opening the file waited for a writer";
      ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
    }
    return created.get();
  }

  // Looks at the first entry only; no settings and an empty list both come back as no servers.
  static std::vector<std::string> servers(const ResolvConfSettings& settings) {
    const auto all = settings.systemDNSSettings();
    return all && !all->empty() ? all->front().servers : std::vector<std::string>{};
  }

  velto::testing::TempDirectory dir;
  std::filesystem::path file = dir / "resolv.conf";

 private:
  mutable std::mutex lock_;
  std::vector<std::string> errors_;
  LogSink previous_;
};

TEST_F(ResolvConfSettingsTest, AFileThatCannotServeIsLoggedOnceAndLeavesNoServers) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"missing", [](const auto&) {}, "No such file or directory"},
      {"a FIFO", [](const auto& path) { ::mkfifo(path.c_str(), 0644); }, "not a regular file"},
      {"a directory", [](const auto& path) { std::filesystem::create_directory(path); },
       "not a regular file"},
      {"no nameserver line", [](const auto& path) { std::ofstream(path) << "search x\n\x01\xFF"; },
       "no nameserver to use"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(file);
    c.make(file);
    // Messages pile up over the cases, so each case counts from here: the second starts at 1 and
    // must end at 2.
    const auto before = errors().size();
    const auto settings = createWithin(10s);
    EXPECT_TRUE(servers(*settings).empty());
    // Repeated reads of the same bad file must not add to the single message already logged.
    for (int i = 0; i < 3; ++i) settings->systemDNSSettings();
    const auto logged = errors();
    ASSERT_EQ(logged.size(), before + 1);
    EXPECT_THAT(logged.back(), HasSubstr(c.logged));
  }
}

TEST_F(ResolvConfSettingsTest, AfterAFIFOTheWatcherStillSeesTheNextFile) {
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  const auto settings = createWithin(10s);
  // Written under another name and then renamed over the FIFO, so the file appears at the watched
  // path complete, not half written.
  std::ofstream(dir / "next") << "nameserver 192.0.2.53\n";
  std::filesystem::rename(dir / "next", file);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (servers(*settings).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_THAT(servers(*settings), ElementsAre("192.0.2.53"));
}

}  // namespace
}  // namespace velto::platform
