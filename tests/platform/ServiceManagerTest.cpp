/*
 * Tests the three parts in order: parsing environment variables, sending state messages, and
 * timing watchdog pings. Parsing runs on a plain map instead of the real environment, and reports
 * bad values as a list of problems. Sending uses real datagram sockets, with a log sink counting
 * how often failures and recoveries are mentioned. The watchdog runs on virtual time and on loops
 * that hold their tasks, so a test decides exactly when a tick passes and when a loop responds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "platform/Logger.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/linux/core/ServiceEnvironment.h"
#include "platform/linux/core/ServiceNotifier.h"
#include "platform/linux/core/ServiceWatchdog.h"
#include "tests/support/ServiceManagerSocket.h"
#include "tests/support/TempDirectory.h"

// The daemon's side of the service manager: the variables it reads, the messages it sends, and
// the watchdog that pings only while its loops run.
namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using testing::ServiceManagerSocket;

// A fixed process id, so that WATCHDOG_PID cases can match it or differ from it whatever the real
// one is.
constexpr std::int64_t kOwnPid = 4242;

// Stands in for the environment: a name absent from the map reads as unset, which is distinct from
// a name set to an empty string.
ServiceEnvironment parse(const std::map<std::string, std::string>& variables) {
  return ServiceEnvironment::parse(
      [&](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end()) return std::nullopt;
        return found->second;
      },
      kOwnPid);
}

TEST(ServiceEnvironmentTest, NotifySocketIsAPathOrAnAbstractNameThatFits) {
  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> address;
  };
  // A Unix socket address holds 108 bytes on Linux. A slash and 106 letters make 107, leaving one
  // for the ending NUL; one letter more fills all 108 and is refused. The abstract name is given
  // an explicit length of 13, its leading NUL plus 12 characters, because a plain C string would
  // end at that NUL.
  const Case cases[] = {
      {"a path", "/run/systemd/notify", "/run/systemd/notify"},
      {"an abstract name, its @ a NUL", "@velto/notify", std::string("\0velto/notify", 13)},
      {"unset when empty", "", std::nullopt},
      {"a relative path", "run/notify", std::nullopt},
      {"a bare @", "@", std::nullopt},
      {"a vsock address", "vsock:2:1234", std::nullopt},
      {"the longest path", "/" + std::string(106, 'a'), "/" + std::string(106, 'a')},
      {"a path one byte too long", "/" + std::string(107, 'a'), std::nullopt},
      {"a NUL inside a path", std::string("/run/a\0b", 8), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = parse({{"NOTIFY_SOCKET", c.value}});
    EXPECT_EQ(environment.notifySocket, c.address);
    // A value that is set but unusable is said once; an empty one is simply off.
    bool unusable = !c.value.empty() && !c.address;
    EXPECT_EQ(environment.problems.size(), unusable ? 1u : 0u);
    if (unusable) {
      EXPECT_NE(environment.problems[0].find("NOTIFY_SOCKET"), std::string::npos);
    }
  }
}

TEST(ServiceEnvironmentTest, WatchdogIntervalIsForThisProcessOnly) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> variables;
    std::optional<std::chrono::microseconds> interval;
    const char* problem;  // the variable a problem names, when one is expected
  };
  // A day is 86,400,000,000 microseconds, so 86400000001 is the first value past the limit. Zero
  // and another process's pid switch the watchdog off without a problem, while malformed numbers
  // switch it off and report the variable at fault.
  const Case cases[] = {
      {"microseconds", {{"WATCHDOG_USEC", "30000000"}}, 30s, nullptr},
      {"for this pid", {{"WATCHDOG_USEC", "500000"}, {"WATCHDOG_PID", "4242"}}, 500ms, nullptr},
      {"for another pid", {{"WATCHDOG_USEC", "500000"}, {"WATCHDOG_PID", "1"}}, {}, nullptr},
      {"zero turns it off", {{"WATCHDOG_USEC", "0"}}, {}, nullptr},
      {"not set", {}, {}, nullptr},
      {"garbage", {{"WATCHDOG_USEC", "soon"}}, {}, "WATCHDOG_USEC"},
      {"a unit after the number", {{"WATCHDOG_USEC", "30s"}}, {}, "WATCHDOG_USEC"},
      {"negative", {{"WATCHDOG_USEC", "-1"}}, {}, "WATCHDOG_USEC"},
      {"a sign", {{"WATCHDOG_USEC", "+5"}}, {}, "WATCHDOG_USEC"},
      {"beyond a day", {{"WATCHDOG_USEC", "86400000001"}}, {}, "WATCHDOG_USEC"},
      {"beyond 64 bits", {{"WATCHDOG_USEC", "99999999999999999999999"}}, {}, "WATCHDOG_USEC"},
      {"a pid that is no number",
       {{"WATCHDOG_USEC", "5"}, {"WATCHDOG_PID", "me"}},
       {},
       "WATCHDOG_PID"},
      {"pid zero", {{"WATCHDOG_USEC", "5"}, {"WATCHDOG_PID", "0"}}, {}, "WATCHDOG_PID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto environment = parse(c.variables);
    EXPECT_EQ(environment.watchdogInterval, c.interval);
    // Must stop the test on a mismatch, because problems[0] is read next.
    ASSERT_EQ(environment.problems.size(), c.problem ? 1u : 0u);
    if (c.problem) {
      EXPECT_NE(environment.problems[0].find(c.problem), std::string::npos);
    }
  }
}

TEST(ServiceEnvironmentTest, JournalStreamIsDeviceColonInode) {
  struct Case {
    const char* value;
    bool usable;
  };
  // Both halves must be complete decimal numbers: "8:12x" fails for its trailing letter, while
  // zeros are accepted.
  for (auto [value, usable] :
       {Case{"8:1234", true}, Case{"0:0", true}, Case{"8", false}, Case{"8:", false},
        Case{":8", false}, Case{"8:12x", false}, Case{"8:-1", false}, Case{"a:b", false}}) {
    SCOPED_TRACE(value);
    auto environment = parse({{"JOURNAL_STREAM", value}});
    EXPECT_EQ(environment.journalStream.has_value(), usable);
    EXPECT_EQ(environment.problems.size(), usable ? 0u : 1u);
  }
  auto stream = parse({{"JOURNAL_STREAM", "8:1234"}}).journalStream;
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->device, 8u);
  EXPECT_EQ(stream->inode, 1234u);
}

class ServiceNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = Logger::setSink([this](const LogRecord& record) {
      // The lock is needed because one test sends from another thread, and the sink may then run
      // there.
      std::lock_guard lock(mutex_);
      lines_.push_back(record.message);
    });
  }
  void TearDown() override { Logger::setSink(previous_); }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  static Logger logger() { return Logger("com.tunmo.velto.test", "service"); }
  // An abstract address is written with @ but begins with a NUL byte in the kernel's form. Only
  // that first byte changes, so the length stays the same; a file path passes through untouched.
  static std::optional<std::string> kernelAddress(const std::string& address) {
    std::string kernel = address;
    if (kernel.starts_with('@')) kernel[0] = '\0';
    return kernel;
  }

  velto::testing::TempDirectory directory_;

 private:
  LogSink previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(ServiceNotifierTest, EachStateIsOneDatagramToAPathOrAnAbstractName) {
  // Abstract names live outside the file system, so the temporary directory does not keep them
  // apart; the process id does when several runs overlap.
  for (const std::string& address :
       {(directory_ / "notify").string(), "@velto-test-notify-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    ServiceManagerSocket manager(address);
    ASSERT_TRUE(manager.ready());
    ServiceNotifier notifier(kernelAddress(address), logger());
    notifier.notify("READY=1");
    notifier.notify("STOPPING=1");
    // Both messages were sent before anything was read: the socket queues them, and each receive
    // takes one whole datagram in sending order.
    EXPECT_EQ(manager.receive(10s), std::optional<std::string>("READY=1"));
    EXPECT_EQ(manager.receive(10s), std::optional<std::string>("STOPPING=1"));
  }
  EXPECT_TRUE(lines().empty());
}

TEST_F(ServiceNotifierTest, WithoutAnAddressNothingIsSentOrLogged) {
  ServiceNotifier notifier(std::nullopt, logger());
  EXPECT_FALSE(notifier.enabled());
  notifier.notify("READY=1");
  EXPECT_TRUE(lines().empty());
}

TEST_F(ServiceNotifierTest, ARunOfFailuresIsLoggedOnceAndTheRecoveryOnce) {
  auto address = (directory_ / "notify").string();
  ServiceNotifier notifier(address, logger());
  // Nothing is bound at the path yet, so all five sends fail, but only the first of the run is
  // logged.
  for (int i = 0; i < 5; ++i) notifier.notify("WATCHDOG=1");
  auto logged = lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("could not tell the service manager WATCHDOG=1 at " + address),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find("No such file or directory"), std::string::npos) << logged[0];

  ServiceManagerSocket manager(address);
  ASSERT_TRUE(manager.ready());
  notifier.notify("WATCHDOG=1");
  // A second success after the recovery must stay quiet, which keeps the total at two lines: one
  // failure, one recovery.
  notifier.notify("WATCHDOG=1");
  EXPECT_EQ(manager.receive(10s), std::optional<std::string>("WATCHDOG=1"));
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_NE(lines()[1].find("gets messages again"), std::string::npos);
}

TEST_F(ServiceNotifierTest, AManagerThatDoesNotReadNeverHoldsTheSender) {
  ServiceManagerSocket manager((directory_ / "notify").string());
  ASSERT_TRUE(manager.ready());
  ServiceNotifier notifier(manager.address(), logger());
  // Far more than a datagram socket queues (net.unix.max_dgram_qlen): a blocking send would
  // wait here for a reader that never comes.
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5000; ++i) notifier.notify("WATCHDOG=1");
  });
  ASSERT_EQ(sent.wait_for(10s), std::future_status::ready);
  auto logged = lines();
  // Once the queue is full every further send fails at once, and that whole run counts as a single
  // failure in the log.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("Resource temporarily unavailable"), std::string::npos) << logged[0];
  // No waiting is needed, since the earliest messages were queued before the failures began.
  EXPECT_EQ(manager.receive(0ms), std::optional<std::string>("WATCHDOG=1"));
}

class ServiceWatchdogTest : public ::testing::Test {
 protected:
  // A working loop whose tasks run only when the test says.
  struct HeldLoop {
    std::vector<Task> waiting;
    ServiceWatchdog::Loop loop() {
      // The returned function keeps a pointer to this object, so the object must stay in place for
      // as long as the watchdog may post to it.
      return [this](Task task) { waiting.push_back(std::move(task)); };
    }
    void runAll() {
      // Takes the list away before running it, so a task that posts again lands in the next batch
      // and does not disturb this iteration.
      auto tasks = std::move(waiting);
      waiting.clear();
      for (auto& task : tasks) task();
    }
  };

  // The interval is 400 ms, so ticks fall every 200 ms. With no loops given, a tick has nobody to
  // wait for and pings directly.
  std::unique_ptr<ServiceWatchdog> start(std::vector<ServiceWatchdog::Loop> loops = {}) {
    return std::make_unique<ServiceWatchdog>(dispatch_, 400ms, std::move(loops),
                                             [this] { ++pings_; });
  }

  VirtualDispatch dispatch_;
  int pings_ = 0;
};

TEST_F(ServiceWatchdogTest, PingsEveryHalfInterval) {
  auto watchdog = start();
  dispatch_.advance(200ms - 1ns);
  EXPECT_EQ(pings_, 0);
  dispatch_.advance(1ns);
  EXPECT_EQ(pings_, 1);
  // One more second, from 200 ms to 1200 ms, holds ticks at 400, 600, 800, 1000 and 1200: five
  // pings on top of the first.
  dispatch_.advance(1s);
  EXPECT_EQ(pings_, 6);
}

TEST_F(ServiceWatchdogTest, APingWaitsForEveryLoopAndAStuckLoopStopsThem) {
  HeldLoop first, second;
  auto watchdog = start({first.loop(), second.loop()});
  dispatch_.advance(200ms);
  EXPECT_EQ(first.waiting.size(), 1u);
  // One answer out of two leaves the round open; the ping comes with the last loop's answer.
  first.runAll();
  EXPECT_EQ(pings_, 0);
  second.runAll();
  EXPECT_EQ(pings_, 1);

  // The second loop hangs: its probe waits, no ping goes out, and no more probes pile up on it.
  dispatch_.advance(200ms);
  first.runAll();
  // Ten ticks pass here while the round is still open, and neither loop receives another probe.
  dispatch_.advance(2s);
  EXPECT_EQ(pings_, 1);
  EXPECT_EQ(second.waiting.size(), 1u);
  EXPECT_TRUE(first.waiting.empty());

  // It runs again: the held round completes, and the next tick starts a new one.
  second.runAll();
  EXPECT_EQ(pings_, 2);
  dispatch_.advance(200ms);
  first.runAll();
  second.runAll();
  EXPECT_EQ(pings_, 3);
}

TEST_F(ServiceWatchdogTest, AProbeRunAfterTheWatchdogIsGoneDoesNotPing) {
  HeldLoop loop;
  auto watchdog = start({loop.loop()});
  dispatch_.advance(200ms);
  ASSERT_EQ(loop.waiting.size(), 1u);
  // The probe is still queued in the loop when its watchdog is destroyed, so it must cope with
  // running without it.
  watchdog.reset();
  loop.runAll();
  dispatch_.advance(2s);
  EXPECT_EQ(pings_, 0);
  // Destroying the watchdog must also take its timer off the dispatch, or a tick would remain
  // pending.
  EXPECT_EQ(dispatch_.pendingTaskCountForTesting(), 0u);
}

}  // namespace
}  // namespace velto::platform
