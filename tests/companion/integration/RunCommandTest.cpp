#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/system/Files.h"
#include "tests/namesieve/integration/ProgramHarness.h"
#include "tests/platform/netfilter/HttpStub.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/TempDirectory.h"

// The product as a person runs it: scripts/run in a terminal (tmux) starts NameSieve, FlowSieve
// and velto's full-screen view from the build tree; a program connects, the view shows
// FlowSieve's question, keys answer it; Ctrl-C ends everything. In network namespaces the test
// makes, with the kernel programs on the test's own cgroup.
namespace velto::companion {
namespace {

using namespace std::chrono_literals;
using velto::testing::HttpStub;
using velto::testing::NetworkNamespaces;
using velto::testing::Program;
using velto::testing::TestCgroup;

constexpr auto kDeadline = 10s;
// Building nothing, but loading the kernel programs and dpkg's lists on a busy machine.
constexpr auto kStartDeadline = 60s;
constexpr std::uint16_t kPort = 8001;
constexpr const char* kHost = "service.test";
// resolve_then_connect's exit statuses.
constexpr int kConnected = 0, kRefused = 1;

// One word for the shell: single-quoted.
std::string quoted(const std::string& word) {
  std::string text = "'";
  for (char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

class RunCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if !defined(VELTO_RUN_COMMAND) || !defined(VELTO_RESOLVE_THEN_CONNECT)
    GTEST_SKIP() << "the resolving client is not built";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (velto::testing::run("command -v tmux").second != 0) GTEST_SKIP() << "needs tmux";
    ASSERT_TRUE(cgroup_.created());
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    for (auto* program : {&client_, &other_}) {
      *program = (std::filesystem::canonical(directory_.path()) /
                  (program == &client_ ? "client" : "other"))
                     .string();
      std::filesystem::copy_file(VELTO_RESOLVE_THEN_CONNECT, *program);
    }
    server_ = std::make_unique<HttpStub>(
        *namespaces_, std::vector<std::pair<int, std::uint16_t> >{{AF_INET, kPort}});
    dns_ = std::make_unique<Program>(std::vector<std::string>{
        "/usr/bin/nsenter", "--net=" + namespaces_->serverNamespace(), "/usr/sbin/dnsmasq",
        "--keep-in-foreground", "--log-facility=-", "--log-queries", "--no-resolv", "--no-hosts",
        "--bind-interfaces", "--pid-file=", "--user=root",
        std::string("--listen-address=") + NetworkNamespaces::kServerIPv4,
        std::string("--host-record=") + kHost + "," + NetworkNamespaces::kServerIPv4});
    ASSERT_TRUE(dns_->waitForOutput("started", kDeadline)) << dns_->output();
    // NameSieve forwards to the server namespace's resolver; programs ask NameSieve.
    ASSERT_TRUE(platform::files::writeAtomically(
        directory_ / "upstream.conf",
        std::string("nameserver ") + NetworkNamespaces::kServerIPv4 + "\n"));
    ASSERT_TRUE(
        platform::files::writeAtomically(directory_ / "resolv.conf", "nameserver 127.0.0.1\n"));
    std::filesystem::create_directory(channel_);
#endif
  }

  void TearDown() override {
    velto::testing::run(tmux("kill-server") + " 2>/dev/null");
    dns_.reset();
    server_.reset();
    namespaces_.reset();
  }

  std::string tmux(const std::string& arguments) const {
    return "tmux -S " + quoted((directory_ / "tmux").string()) + " " + arguments;
  }

  // scripts/run over this build tree's programs, moved into the test's cgroup.
  std::vector<std::string> runCommand() const {
    std::vector<std::string> argv = cgroup_.prefix();
#ifdef VELTO_RUN_COMMAND
    for (std::string argument :
         {std::string(VELTO_RUN_COMMAND), std::string("--no-install"), std::string("--no-build"),
          std::string("--build-dir"), std::string(VELTO_BUILD_TREE), std::string("--log-dir"),
          (directory_ / "log").string(), std::string("--bpf-cgroup"), cgroup_.path().string(),
          std::string("--resolv-conf"), (directory_ / "upstream.conf").string()})
      argv.push_back(argument);
#endif
    return argv;
  }

  std::vector<std::string> environment() const {
    return {"VELTO_SHARED_DIR=" + shared_.string(), "VELTO_NOTIFY_DIR=" + channel_.string()};
  }

  // scripts/run in a terminal; the terminal says how it ended.
  void startRun() {
    std::string command = "export TERM=xterm-256color";
    for (const auto& variable : environment()) command += " " + quoted(variable);
    // As an interactive shell, it outlives a Ctrl-C of its command.
    command += "\ntrap : INT\n";
    for (const auto& argument : runCommand()) command += quoted(argument) + " ";
    command += "\necho run ended $?\nread line\n";
    ASSERT_TRUE(platform::files::writeAtomically(directory_ / "terminal.sh", command));
    ASSERT_EQ(velto::testing::run(tmux("new-session -d -x 120 -y 30 'sh " +
                                       (directory_ / "terminal.sh").string() + "'"))
                  .second,
              0);
  }

  // Waits until the screen holds `text`; the screen then, or at the deadline.
  std::string waitForScreen(const std::string& text, std::chrono::milliseconds limit = kDeadline) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string screen;
    do {
      screen = velto::testing::run(tmux("capture-pane -p 2>&1")).first;
      if (screen.find(text) != std::string::npos) return screen;
    } while (std::chrono::steady_clock::now() < deadline);
    ADD_FAILURE() << "the screen never showed \"" << text << "\":\n"
                  << screen << "\nlogs:\n"
                  << platform::files::readFile(directory_ / "log" / "flowsieve.log").value_or("")
                  << platform::files::readFile(directory_ / "log" / "namesieve.log").value_or("");
    return screen;
  }

  void press(const std::string& keys) { velto::testing::run(tmux("send-keys " + keys)); }

  // The program looks the host up through NameSieve (its own mount namespace gives it the test's
  // resolv.conf) and waits; connect() makes it connect.
  std::unique_ptr<Program> resolve(const std::string& program) {
    auto command = cgroup_.prefix();
    for (std::string argument :
         {std::string("/usr/bin/unshare"), std::string("--mount"), std::string("/bin/sh"),
          std::string("-c"), std::string("mount --bind \"$0\" /etc/resolv.conf && exec \"$@\""),
          (directory_ / "resolv.conf").string(), program, std::string(kHost),
          std::to_string(kPort)})
      command.push_back(argument);
    auto client = std::make_unique<Program>(command);
    if (client->waitForOutput(std::string("resolved ") + NetworkNamespaces::kServerIPv4, kDeadline))
      return client;
    ADD_FAILURE() << "the client could not resolve " << kHost << ": " << client->output();
    return nullptr;
  }
  static void connect(Program& client) { client.signal(SIGUSR1); }

  // Until nothing runs in the test's cgroup any more.
  bool waitUntilEmpty() const {
    int events = ::open((cgroup_.path() / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    bool empty = false;
    while (events >= 0 && !empty && std::chrono::steady_clock::now() < deadline) {
      char text[256] = {};
      empty = ::pread(events, text, sizeof text - 1, 0) > 0 &&
              std::string(text).find("populated 0") != std::string::npos;
      pollfd changed{events, POLLPRI, 0};
      if (!empty) ::poll(&changed, 1, 100);
    }
    if (events >= 0) ::close(events);
    return empty;
  }

  nlohmann::json readJson(const std::string& name) const {
    return nlohmann::json::parse(platform::files::readFile(shared_ / name).value_or(""), nullptr,
                                 false);
  }

  // First in, last out: whatever still runs in it is killed when the test ends.
  TestCgroup cgroup_;
  velto::testing::TempDirectory directory_;
  std::filesystem::path shared_ = directory_ / "shared";
  std::filesystem::path channel_ = directory_ / "notify";
  // Copies of the resolving client: each is a program of its own.
  std::string client_, other_;
  std::unique_ptr<NetworkNamespaces> namespaces_;
  std::unique_ptr<HttpStub> server_;
  std::unique_ptr<Program> dns_;
};

TEST_F(RunCommandTest, OneCommandRunsTheProductAndCtrlCStopsItAll) {
  startRun();
  waitForScreen("No open prompts.", kStartDeadline);
  // The shared directory was made as the package makes it.
  struct stat made {};
  ASSERT_EQ(::stat(shared_.c_str(), &made), 0);
  group* velto = ::getgrnam("velto");
  EXPECT_EQ(made.st_uid, 0u);
  EXPECT_EQ(made.st_gid, velto ? velto->gr_gid : 0u);
  EXPECT_EQ(made.st_mode & 07777, velto ? 02770u : 0755u);

  auto [output, status] =
      velto::testing::run("VELTO_SHARED_DIR=" + quoted(shared_.string()) +
                          " VELTO_NOTIFY_DIR=" + quoted(channel_.string()) + " " + VELTO_COMMAND +
                          " rules ask " + client_ + " 2>&1");
  ASSERT_EQ(status, 0) << output;

  // NameSieve's look-up upstream passes the filter unasked: the client resolves at once.
  std::string asked = "client (" + client_ + ") -> " + kHost + " [" +
                      NetworkNamespaces::kServerIPv4 + "]:" + std::to_string(kPort) + " TCP";
  struct Case {
    const char* keys;
    int exitStatus;
    const char* message;
  };
  for (auto [keys, exitStatus, message] :
       {Case{"a", kConnected, "Answered allow client -> service.test (once)."},
        Case{"D", kRefused, "Answered and remembered block client -> service.test (forever)."}}) {
    SCOPED_TRACE(keys);
    auto client = resolve(client_);
    ASSERT_TRUE(client);
    waitForScreen("No open prompts.");
    connect(*client);
    waitForScreen(asked);
    EXPECT_EQ(client->wait(0ms), std::nullopt) << "held until the answer";
    press(keys);
    waitForScreen(message);
    EXPECT_EQ(client->wait(kDeadline), std::optional<int>(exitStatus)) << client->output();
  }
  // The remembered answer is a rule: the next connection is refused without a question (one
  // held for a question would wait for the backstop and then go through).
  auto rules = readJson("rules.json");
  ASSERT_TRUE(rules.is_array() && rules.size() == 1) << rules;
  EXPECT_EQ(rules[0]["appPath"], client_);
  EXPECT_EQ(rules[0]["verdict"], "ask");
  ASSERT_EQ(rules[0]["destinationRules"].size(), 1u) << rules;
  EXPECT_EQ(rules[0]["destinationRules"][0]["destination"], kHost);
  EXPECT_EQ(rules[0]["destinationRules"][0]["verdict"], "block");
  auto client = resolve(client_);
  ASSERT_TRUE(client);
  connect(*client);
  EXPECT_EQ(client->wait(kDeadline), std::optional<int>(kRefused));

  // A connection held for a question when the run stops goes through, on the SYN that was held
  // (a SYN dropped with the queue would be sent again).
  auto held = resolve(other_);
  ASSERT_TRUE(held);
  auto retransmitted = velto::testing::tcpRetransmissions();
  connect(*held);
  waitForScreen("other (" + other_ + ") -> " + kHost);
  press("C-c");
  waitForScreen("run ended 0");
  EXPECT_EQ(held->wait(kDeadline), std::optional<int>(kConnected));
  EXPECT_EQ(velto::testing::tcpRetransmissions(), retransmitted);
  EXPECT_TRUE(waitUntilEmpty()) << "a program of the run is still running";
  // The chain is gone, the statistics were written, velto no longer passes for a companion.
  for (const char* tool : {"iptables", "ip6tables"})
    EXPECT_NE(velto::testing::run(std::string(tool) + " -n -L VELTO-FLOWSIEVE 2>&1").second, 0)
        << tool;
  EXPECT_FALSE(platform::files::exists(shared_ / "prompter-alive"));
  auto filterStats = readJson("filter-stats.json");
  // (The connection let through at the stop is counted and logged or not: not asked here.)
  EXPECT_GE(filterStats["allowed"], 1) << filterStats;
  EXPECT_EQ(filterStats["blocked"], 2) << filterStats;
  auto dnsStats = readJson("dns-stats.json");
  EXPECT_EQ(dnsStats["allowed"], 4) << dnsStats;

  // The resolver saw NameSieve's four queries, and the filter logged the clients' connections
  // only: NameSieve's own passed unlogged.
  dns_->signal(SIGTERM);
  dns_->wait(kDeadline);
  auto queries = dns_->standardError();
  std::size_t seen = 0;
  for (auto at = queries.find("query[A] service.test"); at != std::string::npos;
       at = queries.find("query[A] service.test", at + 1))
    ++seen;
  EXPECT_EQ(seen, 4u) << queries;
  auto log = platform::files::readFile(shared_ / "recent-connections.log").value_or("");
  std::vector<std::string> decided;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // time|identifier|name|destination|port|verdict
    auto app = line.find('|') + 1;
    std::string identifier = line.substr(app, line.find('|', app) - app);
    EXPECT_TRUE(identifier == client_ || identifier == other_) << line;
    if (identifier == client_) decided.push_back(line.substr(line.rfind('|') + 1));
  }
  EXPECT_EQ(decided, (std::vector<std::string>{"allow", "block", "block"})) << log;
}

TEST_F(RunCommandTest, AProgramThatCannotStartStopsTheOthersAndSaysWhy) {
  struct Case {
    const char* name;
    // Holds what the program needs while the run starts.
    std::vector<std::string> holder;
    const char* ready;
    const char* says;
  };
  const Case cases[] = {
      {"NameSieve's address is taken",
       {"/usr/sbin/dnsmasq", "--keep-in-foreground", "--log-facility=-", "--no-resolv",
        "--no-hosts", "--bind-interfaces", "--pid-file=", "--user=root",
        "--listen-address=127.0.0.1"},
       "started",
       "run: namesieve did not start"},
      {"another flowsieve filters this namespace",
       {VELTO_FLOWSIEVE_COMMAND, "--bpf-cgroup", cgroup_.path().string()},
       "filter started",
       "run: flowsieve did not start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program holder(c.holder, environment());
    ASSERT_TRUE(holder.waitForOutput(c.ready, kStartDeadline)) << holder.output();
    // Without a terminal: no companion, the daemons' lines go to its standard error.
    Program run(runCommand(), environment());
    EXPECT_EQ(run.wait(kStartDeadline), std::optional<int>(1));
    // Read with a deadline: a daemon left running would hold the pipe open.
    EXPECT_TRUE(run.waitForOutput(c.says, kDeadline)) << run.output();
    ASSERT_TRUE(waitUntilEmpty()) << "a program of the run is still running";
    EXPECT_EQ(run.standardError().find("run: flowsieve started"), std::string::npos)
        << run.output();
    holder.signal(SIGTERM);
    EXPECT_EQ(holder.wait(kDeadline), std::optional<int>(0)) << holder.output();
  }
}

}  // namespace
}  // namespace velto::companion
