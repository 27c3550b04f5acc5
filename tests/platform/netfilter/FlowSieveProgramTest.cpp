#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <thread>

#include "flowsieve/rules/CompiledRules.h"
#include "flowsieve/rules/IPBlocklistMirror.h"
#include "flowsieve/rules/IPMatcher.h"
#include "flowsieve/rules/RuleDocuments.h"
#include "platform/linux/filter/FilterChain.h"
#include "platform/linux/filter/NetfilterQueue.h"
#include "platform/system/Files.h"
#include "tests/flowsieve/filter/FilterFixture.h"
#include "tests/flowsieve/filter/StandInGui.h"
#include "tests/platform/netfilter/HttpStub.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/TempDirectory.h"

// The flowsieve program deciding real connections of real clients (copies of curl and of a small
// resolving client, so the rules name each by its own path) in a network namespace, with a
// stand-in GUI answering prompts.
namespace velto::flowsieve {
namespace {

using namespace std::chrono_literals;
using Answer = testing::StandInGui::Answer;
using velto::testing::HttpStub;
using velto::testing::NetworkNamespaces;
using velto::testing::Program;

constexpr auto kDeadline = 10s;
// Starting reads the package lists and loads the kernel programs: slow under sanitizers on a
// loaded machine, and waited for, not slept.
constexpr auto kStartDeadline = 30s;
constexpr std::uint16_t kQueueNumber = 11;
constexpr std::uint16_t kAllowedPort = 8001, kBlockedPort = 8002, kAskedPort = 8003;
constexpr int kCurlConnectFailed = 7;

class FlowSieveProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef VELTO_FLOWSIEVE_COMMAND
    GTEST_SKIP() << "the flowsieve program is not built";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(cgroup_.created());
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    std::filesystem::create_directory(shared_ / "notify");
    client_ = (std::filesystem::canonical(shared_.path()) / "client").string();
    std::filesystem::copy_file("/usr/bin/curl", client_);
    server_ = std::make_unique<HttpStub>(
        *namespaces_, std::vector<std::pair<int, std::uint16_t>>{{AF_INET, kAllowedPort},
                                                                 {AF_INET, kBlockedPort},
                                                                 {AF_INET, kAskedPort},
                                                                 {AF_INET6, kAllowedPort}});
    writeFile("rules.json",
              testing::rulesJson({{client_,
                                   "ask",
                                   {{NetworkNamespaces::kServerIPv4, kAllowedPort, "allow"},
                                    {NetworkNamespaces::kServerIPv4, kBlockedPort, "block"},
                                    {NetworkNamespaces::kServerIPv6, kAllowedPort, "allow"}}}}));
    gui_ = std::make_unique<testing::StandInGui>(shared_.path(), shared_ / "notify");
#endif
  }

  void TearDown() override {
    filter_.reset();
    gui_.reset();
    server_.reset();
    namespaces_.reset();
  }

  void writeFile(const std::string& name, const std::string& contents) {
    ASSERT_TRUE(platform::files::writeAtomically(shared_ / name, contents));
  }

  // A client command line, run in the test's cgroup, where the kernel programs see it.
  std::vector<std::string> client(std::vector<std::string> argv) const {
    auto command = cgroup_.prefix();
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  // Runs the program, behind `prefix` (a command that runs it) when one is given.
  std::unique_ptr<Program> launch(std::chrono::milliseconds backstop = 30s,
                                  std::vector<std::string> prefix = {},
                                  std::vector<std::string> environment = {},
                                  const std::vector<std::string>& options = {}) {
#ifdef VELTO_FLOWSIEVE_COMMAND
    std::vector<std::string> argv = std::move(prefix);
    for (std::string arg : {std::string(VELTO_FLOWSIEVE_COMMAND), std::string("--queue-num"),
                            std::to_string(kQueueNumber), std::string("--prompt-backstop-ms"),
                            std::to_string(backstop.count())})
      argv.push_back(arg);
    for (const auto& arg : identity_) argv.push_back(arg);
    argv.insert(argv.end(), options.begin(), options.end());
    environment.push_back("VELTO_SHARED_DIR=" + shared_.path().string());
    environment.push_back("VELTO_NOTIFY_DIR=" + (shared_ / "notify").string());
    return std::make_unique<Program>(argv, environment);
#else
    return nullptr;
#endif
  }

  // Runs the program and waits until it filters.
  std::unique_ptr<Program> startFilter(std::chrono::milliseconds backstop = 30s,
                                       const std::vector<std::string>& options = {}) {
    auto filter = launch(backstop, {}, {}, options);
    EXPECT_TRUE(filter->waitForOutput("filter started", kStartDeadline)) << filter->output();
    return filter;
  }

  // Our client fetching from the server.
  std::unique_ptr<Program> fetch(std::uint16_t port, bool ipv6 = false) {
    return fetchWith(client_, port, ipv6);
  }
  std::unique_ptr<Program> fetchWith(const std::string& program, std::uint16_t port,
                                     bool ipv6 = false) {
    std::string host = ipv6 ? std::string("[") + NetworkNamespaces::kServerIPv6 + "]"
                            : NetworkNamespaces::kServerIPv4;
    return std::make_unique<Program>(
        client({program, "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20",
                "http://" + host + ":" + std::to_string(port) + "/"}));
  }

  // A fetch by our client and how it ends.
  struct Probe {
    const char* name;
    std::uint16_t port;
    bool ipv6;
    int exitStatus;
  };
  static constexpr Probe kRuleProbes[] = {
      {"allowed by a rule", kAllowedPort, false, 0},
      {"blocked by a rule", kBlockedPort, false, kCurlConnectFailed},
      {"allowed by a rule but on the IP blocklist", kAllowedPort, true, kCurlConnectFailed},
  };

  // Each fetch ends as expected, and at once: decided on its first SYN, sent once. (A SYN the
  // filter holds, however long, is not sent again; one it never saw is, after a second.)
  void expectPromptly(std::span<const Probe> probes) {
    for (const auto& probe : probes) {
      SCOPED_TRACE(probe.name);
      auto retransmitted = velto::testing::tcpRetransmissions();
      ASSERT_GE(retransmitted, 0);
      auto client = fetch(probe.port, probe.ipv6);
      EXPECT_EQ(client->wait(kDeadline), std::optional<int>(probe.exitStatus));
      EXPECT_EQ(velto::testing::tcpRetransmissions(), retransmitted);
    }
  }

  bool chainPresent() const {
    return platform::FilterChain({.queueNumber = kQueueNumber}).present();
  }

  // Ends the program as the service manager does and expects a clean exit.
  void stopFilter() {
    filter_->signal(SIGTERM);
    EXPECT_EQ(filter_->wait(kDeadline), std::optional<int>(0)) << filter_->output();
  }

  // First in, last out: its programs have ended before it goes.
  velto::testing::TestCgroup cgroup_;
  // The kernel programs watch only the test's cgroup, never the machine's.
  std::vector<std::string> identity_ = {"--bpf-cgroup", cgroup_.path().string()};
  velto::testing::TempDirectory shared_;
  std::unique_ptr<NetworkNamespaces> namespaces_;
  std::string client_;
  std::unique_ptr<HttpStub> server_;
  std::unique_ptr<testing::StandInGui> gui_;
  std::unique_ptr<Program> filter_;
};

TEST_F(FlowSieveProgramTest, RulesAndTheBlocklistDecideAtOnce) {
  writeFile("ip-blocklist.txt", std::string(NetworkNamespaces::kServerIPv6) + "\n");
  filter_ = startFilter();
  expectPromptly(kRuleProbes);
  EXPECT_TRUE(gui_->requests().empty());
  stopFilter();
}

TEST_F(FlowSieveProgramTest, AnAskedConnectionWaitsForTheAnswer) {
  filter_ = startFilter();
  for (auto [verdict, exitStatus] :
       {std::pair{RuleVerdict::allow, 0}, std::pair{RuleVerdict::block, kCurlConnectFailed}}) {
    SCOPED_TRACE(std::string(rawText(verdict)));
    std::size_t seen = gui_->requests().size();
    auto client = fetch(kAskedPort);
    ASSERT_TRUE(gui_->waitForRequests(seen + 1));
    auto request = gui_->requests().back();
    EXPECT_EQ(request.bundleIdentifier, client_);
    EXPECT_EQ(request.destinationPort, kAskedPort);
    EXPECT_EQ(client->wait(0ms), std::nullopt);

    gui_->answer(request, Answer{verdict});
    EXPECT_EQ(client->wait(kDeadline), std::optional<int>(exitStatus));
  }
  stopFilter();
}

TEST_F(FlowSieveProgramTest, APackagedProgramCountsAsThePlatformsAndACopyDoesNot) {
  writeFile("rules.json", "[]");
  writeFile("filter-config.json", R"({"allowAppleServices":true})");
  filter_ = startFilter();
  // The distribution's curl passes without a rule; the same file copied elsewhere is asked about.
  EXPECT_EQ(fetchWith("/usr/bin/curl", kAskedPort)->wait(kDeadline), std::optional<int>(0));
  EXPECT_TRUE(gui_->requests().empty());
  auto copy = fetch(kAskedPort);
  ASSERT_TRUE(gui_->waitForRequests(1));
  EXPECT_EQ(gui_->requests()[0].bundleIdentifier, client_);
  gui_->answer(gui_->requests()[0], Answer{RuleVerdict::allow});
  EXPECT_EQ(copy->wait(kDeadline), std::optional<int>(0));
  stopFilter();
}

// Connections of this namespace waiting for their SYN to be answered, to the port.
int synSentTo(std::uint16_t port) {
  char portText[8];
  std::snprintf(portText, sizeof portText, ":%04X ", port);
  std::ifstream table("/proc/thread-self/net/tcp");
  int count = 0;
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "02" && (remote + " ").find(portText) != std::string::npos) ++count;
  }
  return count;
}

TEST_F(FlowSieveProgramTest, ParallelConnectsOfOneProgramToOneHostMakeOnePrompt) {
  filter_ = startFilter();
  std::string url = std::string("http://") + NetworkNamespaces::kServerIPv4 + ":" +
                    std::to_string(kAskedPort) + "/";
  Program client({client_, "-s", "--noproxy", "*", "--max-time", "20", "--parallel",
                  "--parallel-immediate", "-o", "/dev/null", "-o", "/dev/null", url + "a",
                  url + "b"});
  ASSERT_TRUE(gui_->waitForRequests(1));
  // Both SYNs are held before the answer goes out (the kernel's own table tells when).
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (synSentTo(kAskedPort) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(synSentTo(kAskedPort), 2);

  gui_->answer(gui_->requests()[0], Answer{RuleVerdict::allow});
  EXPECT_EQ(client.wait(kDeadline), std::optional<int>(0));
  EXPECT_EQ(gui_->requests().size(), 1u);
  stopFilter();
}

TEST_F(FlowSieveProgramTest, AFloodOfAskedConnectionsIsRefusedPastTheBoundsAndBlocksStayBlocked) {
#ifdef VELTO_CONNECT_FLOOD
  // A server that never accepts: a flood's connections complete in its backlog.
  constexpr std::uint16_t kFloodPort = 8004;
  int sink = namespaces_->serverSocket(AF_INET, SOCK_STREAM, kFloodPort);
  ASSERT_GE(sink, 0);
  std::string first = (std::filesystem::canonical(shared_.path()) / "first-flood").string();
  std::string second = (std::filesystem::canonical(shared_.path()) / "second-flood").string();
  for (const auto& copy : {first, second}) std::filesystem::copy_file(VELTO_CONNECT_FLOOD, copy);
  writeFile("rules.json",
            testing::rulesJson({{client_,
                                 "ask",
                                 {{NetworkNamespaces::kServerIPv4, kAllowedPort, "allow"},
                                  {NetworkNamespaces::kServerIPv4, kBlockedPort, "block"},
                                  {NetworkNamespaces::kServerIPv6, kAllowedPort, "allow"}}},
                                {first, "ask", {}},
                                {second, "ask", {}}}));
  writeFile("ip-blocklist.txt", std::string(NetworkNamespaces::kServerIPv6) + "\n");
  filter_ = startFilter(30s, {"--max-held-per-app", "8", "--max-held", "12"});
  auto flood = [&](const std::string& program, int count) {
    return std::make_unique<Program>(client({program, NetworkNamespaces::kServerIPv4,
                                             std::to_string(kFloodPort), std::to_string(count)}));
  };

  // The first program holds its 8, the second the 4 left of the 12; the rest is refused at once.
  auto firstFlood = flood(first, 20);
  ASSERT_TRUE(firstFlood->waitForOutput("connected 0 refused 12 pending 8", kDeadline))
      << firstFlood->output() << filter_->output();
  auto secondFlood = flood(second, 10);
  ASSERT_TRUE(secondFlood->waitForOutput("connected 0 refused 6 pending 4", kDeadline))
      << secondFlood->output() << filter_->output();
  // One prompt for each program's one destination.
  ASSERT_TRUE(gui_->waitForRequests(2));

  expectPromptly(kRuleProbes);
  const Probe asked[] = {
      {"asked while the bound is reached", kAskedPort, false, kCurlConnectFailed}};
  expectPromptly(asked);
  EXPECT_EQ(gui_->requests().size(), 2u);

  // An answer lets the first program's held connections go; stop lets the second's go.
  auto request =
      gui_->requests()[0].bundleIdentifier == first ? gui_->requests()[0] : gui_->requests()[1];
  gui_->answer(request, Answer{RuleVerdict::allow});
  EXPECT_TRUE(firstFlood->waitForOutput("connected 8 refused 12 pending 0", kDeadline))
      << firstFlood->output();
  EXPECT_EQ(firstFlood->wait(kDeadline), std::optional<int>(0));
  stopFilter();
  EXPECT_TRUE(secondFlood->waitForOutput("connected 4 refused 6 pending 0", kDeadline))
      << secondFlood->output();
  ::close(sink);

  auto log = testing::lines(shared_ / "recent-connections.log");
  auto refusals = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
    return line.find(first) != std::string::npos && line.ends_with("|8004|block");
  });
  EXPECT_EQ(refusals, 12);
#else
  GTEST_SKIP() << "the flooding client is not built";
#endif
}

TEST_F(FlowSieveProgramTest, AnUnansweredConnectionGoesThroughAfterTheBackstop) {
  constexpr auto kBackstop = 1500ms;
  filter_ = startFilter(kBackstop);
  auto started = std::chrono::steady_clock::now();
  auto client = fetch(kAskedPort);
  ASSERT_TRUE(gui_->waitForRequests(1));
  EXPECT_EQ(client->wait(kDeadline), std::optional<int>(0));
  EXPECT_GE(std::chrono::steady_clock::now() - started, kBackstop);
  stopFilter();
}

TEST_F(FlowSieveProgramTest, StopLetsPausedConnectionsThroughAndRemovesTheChain) {
  filter_ = startFilter();
  EXPECT_TRUE(chainPresent());
  auto client = fetch(kAskedPort);
  ASSERT_TRUE(gui_->waitForRequests(1));
  EXPECT_EQ(client->wait(0ms), std::nullopt);
  stopFilter();
  EXPECT_EQ(client->wait(kDeadline), std::optional<int>(0));
  EXPECT_FALSE(chainPresent());
}

TEST_F(FlowSieveProgramTest, ARestartAfterACrashCleansUpAndASecondCopyIsRefused) {
  filter_ = startFilter();
  filter_->signal(SIGKILL);
  EXPECT_EQ(filter_->wait(kDeadline), std::optional<int>(-1));
  EXPECT_TRUE(chainPresent());
  // With nobody bound, the left-over chain lets connections pass.
  EXPECT_EQ(fetch(kAskedPort)->wait(kDeadline), std::optional<int>(0));

  filter_ = startFilter();
  // A second copy, on the same queues or on others, leaves the running one's chain and queue
  // alone: it used to rewrite the chain, then remove it when it failed.
  for (std::vector<std::string> extra :
       {std::vector<std::string>{}, std::vector<std::string>{"--queue-num", "40"}}) {
    SCOPED_TRACE(extra.empty() ? "same queue" : "another queue");
    auto second = launch(30s, {}, {}, extra);
    EXPECT_EQ(second->wait(kDeadline), std::optional<int>(6));
    const auto& output = second->standardError();
    EXPECT_NE(output.find("another flowsieve (pid "), std::string::npos) << output;
    EXPECT_NE(output.find("already filters this network namespace"), std::string::npos);
    EXPECT_TRUE(chainPresent());
  }
  // The first one still decides.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(kBlockedPort)->wait(kDeadline), std::optional<int>(kCurlConnectFailed));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  stopFilter();
  EXPECT_FALSE(chainPresent());
}

TEST_F(FlowSieveProgramTest, AQueueBoundByAnotherProgramIsRefused) {
  // The answer queue is bound first, so it is the one that clashes, and the message names the
  // option that chose it.
  auto held = platform::NetfilterQueue::open({.queueNumber = kQueueNumber + 1}, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<platform::NetfilterQueue>>(held));
  auto filter = launch();
  EXPECT_EQ(filter->wait(kDeadline), std::optional<int>(4));
  EXPECT_NE(
      filter->standardError().find("queue " + std::to_string(kQueueNumber + 1) +
                                   " (--answer-queue-num): the netfilter queue is already bound"),
      std::string::npos)
      << filter->output();
  EXPECT_FALSE(chainPresent());
}

TEST_F(FlowSieveProgramTest, EveryTerminatingSignalLetsHeldConnectionsThroughAndRemovesTheChain) {
  // These ended it at once, leaving the chain behind with nobody bound.
  for (int signal : {SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGRTMIN}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(shared_ / "filter-stats.json");
    std::size_t seen = gui_->requests().size();
    filter_ = startFilter();
    auto client = fetch(kAskedPort);
    ASSERT_TRUE(gui_->waitForRequests(seen + 1));
    filter_->signal(signal);
    EXPECT_EQ(filter_->wait(kDeadline), std::optional<int>(0)) << filter_->output();
    EXPECT_EQ(client->wait(kDeadline), std::optional<int>(0));
    EXPECT_FALSE(chainPresent());
    EXPECT_TRUE(std::filesystem::exists(shared_ / "filter-stats.json"));
  }
}

TEST_F(FlowSieveProgramTest, HangUpReloadsTheRulesAndABrokenPipeIsIgnored) {
  filter_ = startFilter();
  ASSERT_EQ(fetch(kAllowedPort)->wait(kDeadline), std::optional<int>(0));
  // No notification: the hang-up alone makes it read its files again.
  writeFile("rules.json",
            testing::rulesJson(
                {{client_, "ask", {{NetworkNamespaces::kServerIPv4, kAllowedPort, "block"}}}}));
  filter_->signal(SIGHUP);
  ASSERT_TRUE(filter_->waitForOutput("reloading on SIGHUP", kDeadline));
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::optional<int> status;
  while (status != kCurlConnectFailed && std::chrono::steady_clock::now() < deadline)
    status = fetch(kAllowedPort)->wait(kDeadline);
  EXPECT_EQ(status, std::optional<int>(kCurlConnectFailed));
  // Pending signals are delivered lowest number first: had SIGHUP or SIGPIPE ended it, SIGTERM
  // would find it gone.
  filter_->signal(SIGHUP);
  filter_->signal(SIGPIPE);
  stopFilter();
  EXPECT_NE(filter_->standardError().find("stopping on signal 15"), std::string::npos);
  EXPECT_FALSE(chainPresent());
}

TEST_F(FlowSieveProgramTest, WithoutRulesItOnlyBindsTheQueue) {
  platform::FilterChain chain({.queueNumber = kQueueNumber});
  ASSERT_EQ(chain.install(), platform::FilterChain::Result::ok);
#ifdef VELTO_FLOWSIEVE_COMMAND
  filter_ = std::make_unique<Program>(
      std::vector<std::string>{VELTO_FLOWSIEVE_COMMAND, "--queue-num", std::to_string(kQueueNumber),
                               "--no-rules", "--bpf-cgroup", cgroup_.path().string()},
      std::vector<std::string>{"VELTO_SHARED_DIR=" + shared_.path().string(),
                               "VELTO_NOTIFY_DIR=" + (shared_ / "notify").string()});
#endif
  ASSERT_TRUE(filter_->waitForOutput("filter started", kStartDeadline));
  // Rules someone else manages send the connection to the program, which decides it.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(kBlockedPort)->wait(kDeadline), std::optional<int>(kCurlConnectFailed));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  stopFilter();
  // Their rules stay.
  EXPECT_TRUE(chainPresent());
  EXPECT_EQ(chain.remove(), platform::FilterChain::Result::ok);
}

TEST_F(FlowSieveProgramTest, WhereTheKernelProgramsCannotRunItSaysWhyAndSearchesProc) {
  struct Case {
    const char* name;
    std::vector<std::string> identity;
    std::string message;
  };
  const Case cases[] = {
      {"watching the test's cgroup", identity_, "senders recorded by the kernel"},
      {"turned off", {"--no-bpf"}, "senders found through /proc: kernel programs turned off"},
      {"no cgroup v2 there",
       {"--bpf-cgroup", shared_.path().string()},
       "senders found through /proc: " + shared_.path().string() + " is not a cgroup v2 directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    identity_ = c.identity;
    filter_ = startFilter();
    EXPECT_NE(filter_->output().find(c.message), std::string::npos) << filter_->output();
    EXPECT_EQ(fetch(kAllowedPort)->wait(kDeadline), std::optional<int>(0));
    EXPECT_EQ(fetch(kBlockedPort)->wait(kDeadline), std::optional<int>(kCurlConnectFailed));
    stopFilter();
  }
}

// Datagrams received in the server namespace, counted by their payload (the sending program's
// file name, see send_datagrams).
class DatagramSink {
 public:
  DatagramSink(const NetworkNamespaces& namespaces, std::uint16_t port)
      : fds_{namespaces.serverSocket(AF_INET, SOCK_DGRAM, port),
             namespaces.serverSocket(AF_INET6, SOCK_DGRAM, port)} {}
  ~DatagramSink() {
    for (int fd : fds_) ::close(fd);
  }

  bool ready() const { return fds_[0] >= 0 && fds_[1] >= 0; }

  // Reads until `count` datagrams saying `payload` have come; false at the deadline.
  bool readUntil(const std::string& payload, int count, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_[payload] < count) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (left.count() <= 0 || ::poll(fds, 2, static_cast<int>(left.count())) <= 0) return false;
      for (int i = 0; i < 2; ++i) {
        char payload[256];
        ssize_t n = (fds[i].revents & POLLIN) ? ::recv(fds_[i], payload, sizeof payload, 0) : -1;
        if (n > 0) ++received_[std::string(payload, static_cast<std::size_t>(n))];
      }
    }
    return true;
  }

  int received(const std::string& payload) { return received_[payload]; }

 private:
  int fds_[2];
  std::map<std::string, int> received_;
};

TEST_F(FlowSieveProgramTest, ABlockedProgramsDatagramsNeverLeaveHoweverItSendsAndCloses) {
#ifndef VELTO_SEND_DATAGRAMS
  GTEST_SKIP() << "the datagram sender is not built";
#else
  constexpr std::uint16_t kPort = 8053;
  constexpr int kCount = 5;
  std::string sender = (std::filesystem::canonical(shared_.path()) / "sender").string();
  std::filesystem::copy_file(VELTO_SEND_DATAGRAMS, sender);
  writeFile("rules.json", testing::rulesJson({{sender, "block", {}}}));
  DatagramSink sink(*namespaces_, kPort);
  ASSERT_TRUE(sink.ready());
  filter_ = startFilter();

  std::string ipv4 = NetworkNamespaces::kServerIPv4;
  struct Case {
    const char* name;
    std::string address;
    const char* how;
    bool exits;  // at once, likely before its flow is decided; or else only after the filter
  };
  // The first flows of the program come from processes that are gone by the time they are
  // decided.
  const Case cases[] = {
      {"exits right after sending", ipv4, "sendto", true},
      {"through io_uring, exits at once", NetworkNamespaces::kServerIPv6, "ring", true},
      {"unconnected", ipv4, "sendto", false},
      {"connected", ipv4, "connected", false},
      {"through io_uring, with no descriptor in /proc", ipv4, "ring", false},
      {"unconnected over IPv6", NetworkNamespaces::kServerIPv6, "sendto", false},
      {"connected over IPv6", NetworkNamespaces::kServerIPv6, "connected", false},
      {"IPv4-mapped from an IPv6 socket", "::ffff:" + ipv4, "sendto", false},
  };
  // Each sends and closes its socket at once.
  std::vector<std::unique_ptr<Program>> senders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    senders.push_back(std::make_unique<Program>(
        client({sender, c.address, std::to_string(kPort), std::to_string(kCount), c.how,
                c.exits ? "exit" : "stay"})));
    if (c.exits)
      EXPECT_EQ(senders.back()->wait(kDeadline), std::optional<int>(0));
    else
      EXPECT_TRUE(senders.back()->waitForOutput("sent", kDeadline)) << senders.back()->output();
  }
  // Held datagrams are let go when the filter stops; a datagram sent after that, with no filter
  // in the way, comes after everything that was let through.
  stopFilter();
  for (const auto& address : {ipv4, std::string(NetworkNamespaces::kServerIPv6)}) {
    int fd = ::socket(address == ipv4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto to = NetworkNamespaces::socketAddress(address == ipv4 ? AF_INET : AF_INET6, true, kPort);
    EXPECT_GT(::sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    ::close(fd);
  }
  ASSERT_TRUE(sink.readUntil("end", 2, kDeadline));
  EXPECT_EQ(sink.received("sender"), 0);

  auto log = testing::lines(shared_ / "recent-connections.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string destination = c.address.starts_with("::ffff:") ? ipv4 : c.address;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find("|" + sender + "|") != std::string::npos &&
             line.ends_with("|" + destination + "|" + std::to_string(kPort) + "|block");
    }));
  }
  for (const auto& line : log) EXPECT_TRUE(line.ends_with("|block")) << line;
#endif
}

TEST_F(FlowSieveProgramTest, AUDPSocketsDatagramsToOneDestinationAreOneFlow) {
#ifndef VELTO_SEND_DATAGRAMS
  GTEST_SKIP() << "the datagram sender is not built";
#else
  constexpr std::uint16_t kPort = 8054;
  constexpr int kCount = 5;
  // A program without a rule: its datagrams wait for the answer to one prompt.
  std::string sender = (std::filesystem::canonical(shared_.path()) / "asker").string();
  std::filesystem::copy_file(VELTO_SEND_DATAGRAMS, sender);
  DatagramSink sink(*namespaces_, kPort);
  ASSERT_TRUE(sink.ready());
  filter_ = startFilter();
  Program program(client({sender, NetworkNamespaces::kServerIPv4, std::to_string(kPort),
                          std::to_string(kCount), "sendto", "stay"}));
  ASSERT_TRUE(program.waitForOutput("sent", kDeadline)) << program.output();
  ASSERT_TRUE(gui_->waitForRequests(1));
  gui_->answer(gui_->requests()[0], Answer{RuleVerdict::allow});
  EXPECT_TRUE(sink.readUntil("asker", kCount, kDeadline));
  stopFilter();

  EXPECT_EQ(gui_->requests().size(), 1u);
  auto log = testing::lines(shared_ / "recent-connections.log");
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [&](const std::string& line) {
                            return line.find("|" + sender + "|") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(log);
  auto stats = platform::files::readFile(shared_ / "filter-stats.json").value_or("");
  EXPECT_NE(stats.find("\"allowed\":1,"), std::string::npos) << stats;
#endif
}

// A flow belongs to the program that opened it: one that connects a UDP socket and then becomes
// another program (exec keeps the socket) sends as the program that connected.
TEST_F(FlowSieveProgramTest, AProgramThatExecsAfterConnectingSendsAsTheOneThatConnected) {
  constexpr std::uint16_t kPort = 8056;
  std::string directory = std::filesystem::canonical(shared_.path()).string();
  std::string connector = directory + "/connector", writer = directory + "/writer";
  std::filesystem::copy_file("/bin/bash", connector);
  std::filesystem::copy_file("/bin/cat", writer);
  writeFile("message", "writer");
  writeFile("rules.json", testing::rulesJson({{connector, "block", {}}, {writer, "allow", {}}}));
  DatagramSink sink(*namespaces_, kPort);
  ASSERT_TRUE(sink.ready());
  filter_ = startFilter();
  for (int i = 0; i < 3; ++i) {
    Program program(client({connector, "-c",
                            "exec 3<>/dev/udp/" + std::string(NetworkNamespaces::kServerIPv4) +
                                "/" + std::to_string(kPort) + " && exec \"$0\" \"$1\" >&3",
                            writer, (shared_ / "message").string()}));
    EXPECT_TRUE(program.wait(kDeadline).has_value());
  }
  stopFilter();
  // Sent after the filter stopped, so it comes after anything that was let through.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  auto to = NetworkNamespaces::socketAddress(AF_INET, true, kPort);
  EXPECT_GT(::sendto(fd, "end", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in)), 0);
  ::close(fd);
  ASSERT_TRUE(sink.readUntil("end", 1, kDeadline));
  EXPECT_EQ(sink.received("writer"), 0);
  auto log = testing::lines(shared_ / "recent-connections.log");
  EXPECT_FALSE(log.empty());
  for (const auto& line : log) {
    EXPECT_NE(line.find("|" + connector + "|"), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("|" + std::to_string(kPort) + "|block")) << line;
  }
}

// Programs that look names up through a real DNS server (dnsmasq) and then connect. alpha.test
// and beta.test are one address, reached through www.gamma.test as well (a CNAME of alpha.test).
class HostNamesTest : public FlowSieveProgramTest {
 protected:
  void SetUp() override {
    FlowSieveProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
#ifdef VELTO_RESOLVE_THEN_CONNECT
    for (auto* app : {&alpha_, &beta_}) {
      *app = (std::filesystem::canonical(shared_.path()) / (app == &alpha_ ? "alpha" : "beta"))
                 .string();
      std::filesystem::copy_file(VELTO_RESOLVE_THEN_CONNECT, *app);
    }
#else
    GTEST_SKIP() << "the resolving client is not built";
#endif
  }

  // A DNS server on `address`, run in the server namespace or in this one.
  std::unique_ptr<Program> dnsServer(const std::string& address, bool inServerNamespace) {
    std::vector<std::string> argv;
    if (inServerNamespace) argv = {"/usr/bin/nsenter", "--net=" + namespaces_->serverNamespace()};
    for (std::string arg : std::vector<std::string>{
             "/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
             "--no-hosts", "--bind-interfaces", "--pid-file=", "--user=root",
             "--listen-address=" + address, "--host-record=alpha.test,10.213.0.2",
             "--host-record=beta.test,10.213.0.2", "--cname=www.gamma.test,alpha.test"})
      argv.push_back(arg);
    auto server = std::make_unique<Program>(argv);
    EXPECT_TRUE(server->waitForOutput("started", kDeadline)) << server->output();
    std::string resolvConf = (shared_ / "resolv.conf").string();
    EXPECT_TRUE(platform::files::writeAtomically(resolvConf, "nameserver " + address + "\n"));
    return server;
  }

  // `program` resolves `name` through the server given to dnsServer and waits; go() connects.
  std::unique_ptr<Program> resolve(const std::string& program, const std::string& name,
                                   std::uint16_t port) {
    // Its own mount namespace gives it the test's resolv.conf; exec keeps the pid.
    auto resolving = std::make_unique<Program>(
        client({"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                (shared_ / "resolv.conf").string(), program, name, std::to_string(port)}));
    EXPECT_TRUE(resolving->waitForOutput("resolved 10.213.0.2", kDeadline)) << resolving->output();
    return resolving;
  }

  static void go(Program& client) { client.signal(SIGUSR1); }

  std::string alpha_, beta_;
};

TEST_F(HostNamesTest, EachProgramConnectsUnderTheNameItLookedUp) {
  std::string dns = NetworkNamespaces::kServerIPv4;
  writeFile("rules.json",
            testing::rulesJson(
                {{alpha_, "ask", {{dns, 53, "allow"}, {"alpha.test", kAllowedPort, "allow"}}},
                 {beta_, "ask", {{dns, 53, "allow"}, {"beta.test", kAllowedPort, "block"}}}}));
  filter_ = startFilter();
  auto server = dnsServer(dns, true);

  // beta looks its name up last: one address-to-name map for the machine would now say beta.test
  // for both.
  auto first = resolve(alpha_, "alpha.test", kAllowedPort);
  auto second = resolve(beta_, "beta.test", kAllowedPort);
  go(*first);
  EXPECT_EQ(first->wait(kDeadline), std::optional<int>(0));
  go(*second);
  EXPECT_EQ(second->wait(kDeadline), std::optional<int>(1));
  EXPECT_TRUE(gui_->requests().empty());
  stopFilter();

  auto log = testing::lines(shared_ / "recent-connections.log");
  auto logged = [&](const std::string& app, const std::string& rest) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& line) {
      return line.find("|" + app + "|") != std::string::npos && line.ends_with(rest);
    });
  };
  EXPECT_TRUE(logged(alpha_, "|alpha.test|8001|allow"));
  EXPECT_TRUE(logged(beta_, "|beta.test|8001|block"));
  // The look-ups themselves went to an address nobody had named.
  EXPECT_TRUE(logged(alpha_, "|10.213.0.2|53|allow"));
}

TEST_F(HostNamesTest, APromptShowsTheNameAskedForThroughALocalResolverAndACNAME) {
  filter_ = startFilter();
  // On loopback, so the look-ups are not filtered and the answers arrive over lo.
  auto server = dnsServer("127.0.0.1", false);
  auto viaAlias = resolve(alpha_, "www.gamma.test", kAskedPort);
  auto direct = resolve(beta_, "beta.test", kAskedPort);

  struct Case {
    Program& client;
    std::string app;
    std::string hostname;
    RuleVerdict verdict;
    int exitStatus;
  };
  for (const auto& c : {Case{*viaAlias, alpha_, "www.gamma.test", RuleVerdict::allow, 0},
                        Case{*direct, beta_, "beta.test", RuleVerdict::block, 1}}) {
    SCOPED_TRACE(c.hostname);
    std::size_t seen = gui_->requests().size();
    go(c.client);
    ASSERT_TRUE(gui_->waitForRequests(seen + 1));
    auto request = gui_->requests().back();
    EXPECT_EQ(request.bundleIdentifier, c.app);
    EXPECT_EQ(request.hostname, std::optional<std::string>(c.hostname));
    gui_->answer(request, Answer{c.verdict});
    EXPECT_EQ(c.client.wait(kDeadline), std::optional<int>(c.exitStatus));
  }
  stopFilter();
}

TEST_F(HostNamesTest, NameSievesUpstreamQueriesPassUnaskedWhereverItIsInstalled) {
#ifndef VELTO_NAMESIEVE_COMMAND
  GTEST_SKIP() << "the namesieve program is not built";
#else
  // No rules: every application's connections are asked about, so a prompt shows a query that
  // was not recognised as NameSieve's.
  writeFile("rules.json", "[]");
  auto server = dnsServer(NetworkNamespaces::kServerIPv4, true);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool ioUring;
    bool recognised;
  };
  const std::vector<std::string> named = {"--namesieve-path", VELTO_NAMESIEVE_COMMAND};
  const Case cases[] = {
      // Sockets that io_uring opens have no descriptor in /proc: the kernel's record names them.
      {"named by --namesieve-path, queries through io_uring", named, true, true},
      {"named by --namesieve-path, queries through system calls", named, false, true},
      // The build tree keeps the two programs in separate folders.
      {"neither named nor installed nor beside flowsieve", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(shared_ / "recent-connections.log");
    std::size_t seen = gui_->requests().size();
    filter_ = launch(30s, {}, {}, c.options);
    ASSERT_TRUE(filter_->waitForOutput("filter started", kStartDeadline)) << filter_->output();
    std::vector<std::string> argv = {VELTO_NAMESIEVE_COMMAND,
                                     "--listen",
                                     "127.0.0.1:5300",
                                     "--resolv-conf",
                                     (shared_ / "resolv.conf").string(),
                                     "--network-threads",
                                     "1"};
    if (!c.ioUring) argv.push_back("--no-io-uring");
    Program proxy(client(argv), {"VELTO_SHARED_DIR=" + shared_.path().string(),
                                 "VELTO_NOTIFY_DIR=" + (shared_ / "notify").string()});
    ASSERT_TRUE(proxy.waitForOutput("serving DNS", kDeadline)) << proxy.output();
    Program lookup(
        {"/usr/bin/dig", "@127.0.0.1", "-p", "5300", "+short", "+tries=1", "+time=8", "alpha.test"},
        {}, true);
    if (c.recognised) {
      EXPECT_EQ(lookup.wait(kDeadline), std::optional<int>(0));
      EXPECT_EQ(lookup.standardOutput(), "10.213.0.2\n");
      EXPECT_EQ(gui_->requests().size(), seen);
    } else {
      ASSERT_TRUE(gui_->waitForRequests(seen + 1));
      EXPECT_EQ(gui_->requests().back().destinationPort, 53);
    }
    proxy.signal(SIGTERM);
    EXPECT_EQ(proxy.wait(kDeadline), std::optional<int>(0));
    stopFilter();
    if (c.recognised) {
      auto log = testing::lines(shared_ / "recent-connections.log");
      for (const auto& line : log) EXPECT_EQ(line.find("|53|"), std::string::npos) << line;
    }
  }
#endif
}

// Servers that answer every flow in the server namespace: TCP connections are accepted and
// closed, UDP datagrams echoed.
class Responders {
 public:
  Responders(const NetworkNamespaces& namespaces, const std::vector<std::uint16_t>& ports) {
    std::vector<std::pair<int, std::uint16_t>> ends;
    for (auto port : ports) {
      for (int family : {AF_INET, AF_INET6}) {
        ends.emplace_back(family, port);
        int fd = namespaces.serverSocket(family, SOCK_DGRAM, port);
        datagrams_.push_back(fd);
        echoes_.emplace_back([fd] {
          char datagram[512];
          sockaddr_storage from{};
          for (;;) {
            socklen_t length = sizeof from;
            ssize_t n = ::recvfrom(fd, datagram, sizeof datagram, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
            if (n <= 0) return;
            ::sendto(fd, datagram, static_cast<std::size_t>(n), 0,
                     reinterpret_cast<sockaddr*>(&from), length);
          }
        });
      }
    }
    streams_ = std::make_unique<HttpStub>(namespaces, ends);
  }
  ~Responders() {
    for (int fd : datagrams_) ::shutdown(fd, SHUT_RDWR);
    for (auto& thread : echoes_) thread.join();
    for (int fd : datagrams_) ::close(fd);
  }

  bool ready() const {
    return std::none_of(datagrams_.begin(), datagrams_.end(), [](int fd) { return fd < 0; });
  }

 private:
  std::unique_ptr<HttpStub> streams_;
  std::vector<int> datagrams_;
  std::vector<std::thread> echoes_;
};

// Verdicts the program hands down to the kernel: the flows they decide never reach the queue, and
// every one of them is logged and counted as if it had.
class KernelVerdictsTest : public FlowSieveProgramTest {
 protected:
  static constexpr int kAnswered = 0, kRefused = 1, kNoAnswer = 3;

  void SetUp() override {
    FlowSieveProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
#ifdef VELTO_TRY_FLOW
    for (auto* app : {&alpha_, &beta_}) {
      *app = (std::filesystem::canonical(shared_.path()) / (app == &alpha_ ? "alpha" : "beta"))
                 .string();
      std::filesystem::copy_file(VELTO_TRY_FLOW, *app);
    }
    responders_ = std::make_unique<Responders>(*namespaces_, kPorts);
    ASSERT_TRUE(responders_->ready());
#else
    GTEST_SKIP() << "the flow client is not built";
#endif
  }
  void TearDown() override {
    responders_.reset();
    FlowSieveProgramTest::TearDown();
  }

  struct Flow {
    std::string app;
    std::string protocol;  // "tcp" or "udp"
    std::string address;   // as the program connects to it
    std::uint16_t port;
  };
  struct Outcome {
    std::optional<int> exitStatus;
    bool queued;
  };

  // The address a flow's packets carry, as rules and the log name it.
  static std::string packetAddress(const std::string& address) {
    return address.starts_with("::ffff:") ? address.substr(7) : address;
  }

  // Runs the flow to its end and says whether its first packet went through the queue. A UDP
  // peer's echo is waited for `echoWait`.
  Outcome run(const Flow& flow, std::chrono::milliseconds echoWait = 5s) {
    auto before = queuedSoFar();
    auto wait = flow.protocol == "udp" ? echoWait : std::chrono::milliseconds(5s);
    // Each from a port of its own: a connection tracked from an earlier flow would let it pass.
    Program program(client({flow.app, flow.protocol, flow.address, std::to_string(flow.port),
                            std::to_string(wait.count()), std::to_string(nextSourcePort_++)}));
    auto status = program.wait(kDeadline);
    return {status, queuedSoFar() != before};
  }

  // Packets the main queue has received in this namespace so far.
  static long queuedSoFar() {
    std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
    for (std::string line; std::getline(table, line);) {
      std::istringstream fields(line);
      long number = -1, value = 0;
      fields >> number;
      if (number != kQueueNumber) continue;
      for (int field = 1; field < 8; ++field) fields >> value;
      return value;
    }
    return 0;
  }

  // Sends SIGHUP and waits until the program has read every file again.
  void reload() {
    int seen = generations();
    filter_->signal(SIGHUP);
    // One new generation for each of the rules, the blocklist and the settings.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (generations() < seen + 3 && std::chrono::steady_clock::now() < deadline)
      filter_->waitForOutput("policy generation " + std::to_string(lastGeneration_ + 1) + "\n",
                             100ms);
    ASSERT_GE(generations(), seen + 3) << filter_->output();
  }
  int generations() {
    const auto& output = filter_->output();
    int count = 0;
    for (auto at = output.find("policy generation "); at != std::string::npos;
         at = output.find("policy generation ", at + 1)) {
      ++count;
      lastGeneration_ = std::max(lastGeneration_, std::atoi(output.c_str() + at + 18));
    }
    return count;
  }

  static inline const std::vector<std::uint16_t> kPorts = {7101, 7102, 7103};
  std::string alpha_, beta_;
  std::unique_ptr<Responders> responders_;
  int lastGeneration_ = 0;
  int nextSourcePort_ = 20000;
};

TEST_F(KernelVerdictsTest, RepeatedFlowsAreDecidedInTheKernelAndEachIsLoggedAndCountedOnce) {
  const std::string v4 = NetworkNamespaces::kServerIPv4, v6 = NetworkNamespaces::kServerIPv6;
  const std::uint16_t allowed = kPorts[0], blocked = kPorts[1];
  writeFile("rules.json", testing::rulesJson({{alpha_,
                                               "ask",
                                               {{v4, allowed, "allow"},
                                                {v4, blocked, "block"},
                                                {v6, allowed, "allow"},
                                                {v6, blocked, "block"}}}}));
  filter_ = startFilter();
  struct Case {
    const char* protocol;
    std::string address;
    std::uint16_t port;
    int exitStatus;
    bool repeatQueued;  // a UDP allow is still decided by the queue: a socket mark covers all
  };
  const Case cases[] = {
      {"tcp", v4, allowed, kAnswered, false},
      {"tcp", v4, blocked, kRefused, false},
      {"tcp", v6, allowed, kAnswered, false},
      {"tcp", v6, blocked, kRefused, false},
      {"tcp", "::ffff:" + v4, allowed, kAnswered, false},
      {"tcp", "::ffff:" + v4, blocked, kRefused, false},
      {"udp", v4, allowed, kAnswered, true},
      {"udp", v4, blocked, kRefused, false},
      {"udp", v6, blocked, kRefused, false},
      {"udp", "::ffff:" + v4, blocked, kRefused, false},
  };
  int allowedFlows = 0, blockedFlows = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.address + " " + std::to_string(c.port));
    Flow flow{alpha_, c.protocol, c.address, c.port};
    EXPECT_EQ(run(flow).exitStatus, std::optional<int>(c.exitStatus));
    for (int repeat = 0; repeat < 3; ++repeat) {
      auto outcome = run(flow);
      EXPECT_EQ(outcome.exitStatus, std::optional<int>(c.exitStatus));
      EXPECT_EQ(outcome.queued, c.repeatQueued);
    }
    (c.exitStatus == kAnswered ? allowedFlows : blockedFlows) += 4;
  }
  // A change of the rules voids what the kernel remembered: the blocked port is allowed now.
  writeFile("rules.json", testing::rulesJson({{alpha_, "ask", {{v4, blocked, "allow"}}}}));
  reload();
  auto changed = run({alpha_, "tcp", v4, blocked});
  EXPECT_EQ(changed.exitStatus, std::optional<int>(kAnswered));
  EXPECT_TRUE(changed.queued);
  ++allowedFlows;
  stopFilter();

  auto log = testing::lines(shared_ / "recent-connections.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.address + " " + std::to_string(c.port));
    std::string ending = "|" + packetAddress(c.address) + "|" + std::to_string(c.port) + "|" +
                         (c.exitStatus == kAnswered ? "allow" : "block");
    auto count = std::count_if(log.begin(), log.end(), [&](const std::string& line) {
      return line.find("|" + alpha_ + "|") != std::string::npos && line.ends_with(ending);
    });
    // A line names no protocol, and the mapped address's flows are IPv4 flows, logged under the
    // IPv4 address.
    int expected =
        4 *
        static_cast<int>(std::count_if(std::begin(cases), std::end(cases), [&](const Case& other) {
          return packetAddress(other.address) == packetAddress(c.address) && other.port == c.port;
        }));
    EXPECT_EQ(count, expected) << ::testing::PrintToString(log);
  }
  EXPECT_EQ(log.size(), static_cast<std::size_t>(allowedFlows + blockedFlows));
  auto stats = platform::files::readFile(shared_ / "filter-stats.json").value_or("");
  EXPECT_NE(stats.find("\"blocked\":" + std::to_string(blockedFlows) + ","), std::string::npos)
      << stats;
  EXPECT_NE(stats.find("\"allowed\":" + std::to_string(allowedFlows) + ","), std::string::npos)
      << stats;
}

// Random rules, blocklists and settings, reloaded between rounds of random flows of two programs:
// every flow ends as the rules say, whether the kernel decided it from a verdict handed down
// before or the queue sent it to the program. Host-name destinations stand for rules whose
// verdicts never go to the kernel.
TEST_F(KernelVerdictsTest, TheKernelAnswersAsTheProgramWouldThroughRandomRulesListsAndReloads) {
  constexpr int kRounds = 5, kFlowsPerRound = 32;
  auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  auto pick = [&](const auto& choices) {
    return choices[std::uniform_int_distribution<std::size_t>(0, choices.size() - 1)(random)];
  };
  auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  const std::string v4 = NetworkNamespaces::kServerIPv4, v6 = NetworkNamespaces::kServerIPv6;
  const std::vector<std::string> addresses = {v4, v6, "::ffff:" + v4};
  const std::vector<std::string> destinations = {v4, "10.213.0.0/24", v6, "host.test"};
  const std::vector<std::string> listed = {v4, v6, "10.213.0.0/24"};
  const std::vector<std::string> verdicts = {"allow", "block", "ask"};
  const std::vector<std::string> apps = {alpha_, beta_};
  const std::vector<std::string> protocols = {"tcp", "udp"};

  // No GUI: an asked flow is allowed at once.
  gui_.reset();
  std::filesystem::remove(shared_ / "prompter-alive");
  filter_ = startFilter();
  int decidedInKernel[2] = {0, 0};  // allowed, refused
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<testing::RuleSpec> rules;
    for (const auto& app : apps) {
      if (chance(0.2)) continue;  // no rule: asked, and with no GUI allowed at once
      testing::RuleSpec rule{app, pick(verdicts)};
      for (int n = std::uniform_int_distribution<int>(0, 3)(random); n > 0; --n) {
        std::optional<int> port;
        if (chance(0.5)) port = pick(kPorts);
        rule.destinations.push_back({pick(destinations), port, pick(verdicts)});
      }
      rules.push_back(rule);
    }
    std::string blocklist;
    for (const auto& entry : listed)
      if (chance(0.25)) blocklist += entry + "\n";
    std::string rulesText = testing::rulesJson(rules);
    writeFile("rules.json", rulesText);
    writeFile("ip-blocklist.txt", blocklist);
    writeFile("filter-config.json",
              chance(0.5) ? R"({"allowAppleServices":true})" : R"({"allowAppleServices":false})");
    reload();
    if (HasFatalFailure()) return;

    // What the program decides for a flow of these rules: the blocklist, then the rules; an
    // asked flow passes, as nobody answers.
    auto compiled = compileRules(decodeRules(rulesText).value());
    auto blocked = IPMatcher::compile(IPBlocklistMirror::lines(blocklist));
    auto expected = [&](const Flow& flow) {
      std::string address = packetAddress(flow.address);
      if (IPMatcher::matches(address, blocked)) return kRefused;
      auto verdict =
          evaluate(compiled, flow.app, std::nullopt, address, flow.port).value_or(RuleVerdict::ask);
      return verdict == RuleVerdict::block ? kRefused : kAnswered;
    };
    for (int i = 0; i < kFlowsPerRound; ++i) {
      // Two of the ports, so that flows repeat within a round.
      Flow flow{pick(apps), pick(protocols), pick(addresses), kPorts[chance(0.5)]};
      // A datagram the queue refuses is answered by an ICMP error, which the kernel may hold
      // back (rate limits): then silence stands for the refusal. An allowed one is echoed at once.
      auto outcome = run(flow, 500ms);
      if (flow.protocol == "udp" && outcome.exitStatus == kNoAnswer && outcome.queued)
        outcome.exitStatus = kRefused;
      ASSERT_EQ(outcome.exitStatus, std::optional<int>(expected(flow)))
          << flow.app << " " << flow.protocol << " " << flow.address << " " << flow.port
          << (outcome.queued ? ", queued" : ", decided in the kernel") << "\n"
          << rulesText << "\n"
          << blocklist;
      if (!outcome.queued) ++decidedInKernel[*outcome.exitStatus == kAnswered ? 0 : 1];
    }
  }
  // Last, rules under which the kernel surely decides both ways: each program's second flow.
  writeFile("rules.json", testing::rulesJson({{alpha_, "allow"}, {beta_, "block"}}));
  writeFile("ip-blocklist.txt", "");
  reload();
  for (const auto& app : apps) {
    for (int i = 0; i < 2; ++i) {
      auto outcome = run({app, "tcp", v4, kPorts[0]});
      EXPECT_EQ(outcome.exitStatus, std::optional<int>(app == alpha_ ? kAnswered : kRefused));
      if (!outcome.queued) ++decidedInKernel[app == alpha_ ? 0 : 1];
    }
  }
  stopFilter();
  // The kernel did decide, both ways.
  EXPECT_GT(decidedInKernel[0], 0);
  EXPECT_GT(decidedInKernel[1], 0);
}

TEST_F(KernelVerdictsTest, AfterACrashNothingTheKernelRememberedStillDecides) {
  const std::string v4 = NetworkNamespaces::kServerIPv4;
  writeFile("rules.json", testing::rulesJson({{alpha_, "block"}}));
  filter_ = startFilter();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(run({alpha_, "tcp", v4, kPorts[0]}).exitStatus, std::optional<int>(kRefused));
  filter_->signal(SIGKILL);
  EXPECT_EQ(filter_->wait(kDeadline), std::optional<int>(-1));
  // The chain is left behind with nobody bound, so traffic passes; the programs went with the
  // process.
  EXPECT_TRUE(chainPresent());
  for (const auto& protocol : {"tcp", "udp"})
    EXPECT_EQ(run({alpha_, protocol, v4, kPorts[0]}).exitStatus, std::optional<int>(kAnswered))
        << protocol;
  filter_ = startFilter();
  stopFilter();
}

TEST_F(FlowSieveProgramTest, RefusesToRunWithoutRootOrIptables) {
  struct Case {
    const char* name;
    std::vector<std::string> prefix;
    std::vector<std::string> environment;
    int exitStatus;
    const char* message;
  };
  const Case cases[] = {
      {"not root",
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       {},
       3,
       "must run as root"},
      {"no iptables on the path", {}, {"PATH=/nonexistent"}, 5, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = launch(30s, c.prefix, c.environment);
    EXPECT_FALSE(filter->waitForOutput("filter started", kDeadline));
    EXPECT_EQ(filter->wait(kDeadline), std::optional<int>(c.exitStatus));
    EXPECT_NE(filter->output().find(c.message), std::string::npos) << filter->output();
    EXPECT_FALSE(chainPresent());
  }
}

}  // namespace
}  // namespace velto::flowsieve
