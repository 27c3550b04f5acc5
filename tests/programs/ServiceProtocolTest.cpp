#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/filter/FilterChain.h"
#include "tests/namesieve/integration/ProgramHarness.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/ServiceManagerSocket.h"
#include "tests/support/TempDirectory.h"

// The daemons as a service manager runs them: readiness, liveness and stop reported on the
// manager's socket, log lines in the journal's form when standard error is the journal, and
// unusable settings that never stop them.
namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::Program;
using testing::ServiceManagerSocket;

constexpr auto kDeadline = 10s;
// The watchdog interval the tests set: pings every half of it.
constexpr auto kWatchdog = 1s;

// How often `text` occurs in `output`.
std::size_t occurrences(const std::string& output, const std::string& text) {
  std::size_t count = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
    ++count;
  return count;
}

class ServiceProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(directory_ / "shared");
    std::filesystem::create_directory(directory_ / "notify");
    std::ofstream(directory_ / "shared" / "hosts-blocklist.txt") << "blocked.example\n";
    std::ofstream(directory_ / "resolv.conf") << "nameserver 127.0.0.1\n";
  }

  // namesieve on a free loopback port, behind `shell` (a command line run by sh, ending in
  // `exec "$@"`) when given.
  std::unique_ptr<Program> nameSieve(std::vector<std::string> environment,
                                     const std::string& shell = {}) {
    std::vector<std::string> argv;
    if (!shell.empty()) argv = {"/bin/sh", "-c", shell, "sh"};
    for (std::string arg :
         {std::string(VELTO_NAMESIEVE_COMMAND), std::string("--listen"),
          "127.0.0.1:" + std::to_string(port_), std::string("--network-threads"), std::string("2"),
          std::string("--resolv-conf"), (directory_ / "resolv.conf").string(),
          std::string("--upstream-port"), std::to_string(testing::freePort())})
      argv.push_back(arg);
    environment.push_back("VELTO_SHARED_DIR=" + (directory_ / "shared").string());
    environment.push_back("VELTO_NOTIFY_DIR=" + (directory_ / "notify").string());
    return std::make_unique<Program>(argv, environment);
  }

  // It answers: the listed name gets NXDOMAIN.
  bool answers() const {
    auto [output, status] = testing::run("dig @127.0.0.1 -p " + std::to_string(port_) +
                                         " +tries=1 +time=3 blocked.example");
    return status == 0 && output.find("status: NXDOMAIN") != std::string::npos;
  }

  // SIGTERM, then STOPPING=1 on the socket (when one is given) and a clean exit.
  void stop(Program& program, const ServiceManagerSocket* manager) {
    program.signal(SIGTERM);
    if (manager) {
      EXPECT_TRUE(manager->waitFor("STOPPING=1", kDeadline));
    }
    EXPECT_EQ(program.wait(kDeadline), std::optional<int>(0)) << program.output();
  }

  velto::testing::TempDirectory directory_;
  std::uint16_t port_ = testing::freePort();
};

// READY=1 once it answers, WATCHDOG=1 every half interval, STOPPING=1 on SIGTERM: read off the
// manager's socket with the times they arrive.
void expectReadyPingsAndStop(Program& program, const ServiceManagerSocket& manager,
                             const std::function<void()>& whileReady) {
  ASSERT_TRUE(manager.waitFor("READY=1", kDeadline)) << program.output();
  auto ready = std::chrono::steady_clock::now();
  whileReady();
  // Four pings, none earlier than its half interval: at least 1.5 intervals from READY=1 to the
  // fourth. (That none comes late is shown on virtual time, in ServiceWatchdogTest: here a loaded
  // machine could delay a ping or its reading.)
  for (int ping = 1; ping <= 4; ++ping) {
    SCOPED_TRACE(ping);
    auto message = manager.receive(kDeadline);
    ASSERT_EQ(message, std::optional<std::string>("WATCHDOG=1")) << program.output();
  }
  EXPECT_GE(std::chrono::steady_clock::now() - ready, kWatchdog * 3 / 2);
  program.signal(SIGTERM);
  EXPECT_TRUE(manager.waitFor("STOPPING=1", kDeadline));
  EXPECT_EQ(program.wait(kDeadline), std::optional<int>(0)) << program.output();
}

TEST_F(ServiceProtocolTest, NameSieveReportsReadinessLivenessAndStop) {
  for (const std::string& address :
       {(directory_ / "manager").string(), "@velto-test-manager-" + std::to_string(::getpid())}) {
    SCOPED_TRACE(address);
    ServiceManagerSocket manager(address);
    ASSERT_TRUE(manager.ready());
    auto program = nameSieve(
        {manager.environment(),
         "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count())});
    expectReadyPingsAndStop(*program, manager, [&] { EXPECT_TRUE(answers()); });
  }
}

TEST_F(ServiceProtocolTest, FlowSieveReportsReadinessLivenessAndStop) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  testing::TestCgroup cgroup;
  ASSERT_TRUE(cgroup.created());
  testing::NetworkNamespaces namespaces;
  ASSERT_TRUE(namespaces.ready());
  ServiceManagerSocket manager((directory_ / "manager").string());
  ASSERT_TRUE(manager.ready());
  Program program(
      {VELTO_FLOWSIEVE_COMMAND, "--queue-num", "21", "--bpf-cgroup", cgroup.path().string()},
      {manager.environment(),
       "WATCHDOG_USEC=" + std::to_string(std::chrono::microseconds(kWatchdog).count()),
       "VELTO_SHARED_DIR=" + (directory_ / "shared").string(),
       "VELTO_NOTIFY_DIR=" + (directory_ / "notify").string()});
  // Ready means filtering: the chain is in place by then.
  expectReadyPingsAndStop(program, manager, [&] {
    EXPECT_TRUE(program.waitForOutput("filter started", kDeadline));
    EXPECT_TRUE(platform::FilterChain({.queueNumber = 21}).present());
  });
}

TEST_F(ServiceProtocolTest, UnusableSettingsAreLoggedOnceAndNeverStopTheDaemon) {
  ServiceManagerSocket manager((directory_ / "manager").string());
  ASSERT_TRUE(manager.ready());
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    const char* logged;     // said once
    bool readyOnTheSocket;  // READY=1 and STOPPING=1 still reach the test's socket
  };
  const Case cases[] = {
      {"garbage interval",
       {manager.environment(), "WATCHDOG_USEC=soon"},
       "WATCHDOG_USEC is not a number",
       true},
      {"garbage watchdog pid",
       {manager.environment(), "WATCHDOG_USEC=100000", "WATCHDOG_PID=me"},
       "WATCHDOG_PID is not a process id",
       true},
      {"a socket nobody listens on",
       {"NOTIFY_SOCKET=" + (directory_ / "nobody").string(), "WATCHDOG_USEC=20000"},
       "could not tell the service manager",
       false},
      {"not a socket address",
       {"NOTIFY_SOCKET=manager", "WATCHDOG_USEC=20000"},
       "NOTIFY_SOCKET is neither a socket path",
       false},
      {"a journal stream that is not DEVICE:INODE",
       {"JOURNAL_STREAM=journal"},
       "JOURNAL_STREAM is not DEVICE:INODE",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto program = nameSieve(c.environment);
    if (c.readyOnTheSocket) {
      EXPECT_TRUE(manager.waitFor("READY=1", kDeadline));
    }
    ASSERT_TRUE(program->waitForOutput("serving DNS", kDeadline)) << program->output();
    EXPECT_TRUE(answers());
    stop(*program, c.readyOnTheSocket ? &manager : nullptr);
    EXPECT_EQ(occurrences(program->standardError(), c.logged), 1u) << program->output();
  }
}

TEST_F(ServiceProtocolTest, LinesCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  // The stream's own device and inode, as the manager gives them; or those of another file.
  const std::string journal = "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$@\"";
  const std::string elsewhere = "JOURNAL_STREAM=$(stat -L -c %d:%i /dev/null) exec \"$@\"";
  const std::regex stamped(
      R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (info|error|debug) \S+/\S+ )");
  const std::regex prefixed(R"(^<[367]>com\.tunmo\.velto\.NameSieve/\S+ )");
  for (bool isJournal : {true, false}) {
    SCOPED_TRACE(isJournal ? "the journal" : "another stream");
    auto program = nameSieve({}, isJournal ? journal : elsewhere);
    ASSERT_TRUE(program->waitForOutput("serving DNS", kDeadline)) << program->output();
    stop(*program, nullptr);
    std::istringstream lines(program->standardError());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
      SCOPED_TRACE(line);
      EXPECT_TRUE(std::regex_search(line, isJournal ? prefixed : stamped));
      EXPECT_FALSE(std::regex_search(line, isJournal ? stamped : prefixed));
    }
    EXPECT_GE(count, 1);
  }
}

}  // namespace
}  // namespace velto
