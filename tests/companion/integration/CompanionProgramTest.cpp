#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/linux/core/InotifyNotificationCenter.h"
#include "platform/system/Files.h"
#include "shared/DateFormat.h"
#include "tests/namesieve/integration/ProgramHarness.h"
#include "tests/platform/netfilter/HttpStub.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/TempDirectory.h"

// The velto program as a person or a script uses it, against the real daemons: answers and rules
// reach flowsieve deciding real connections of a copy of curl, and lists reach namesieve.
namespace velto::companion {
namespace {

using namespace std::chrono_literals;
using velto::testing::HttpStub;
using velto::testing::NetworkNamespaces;
using velto::testing::Program;
using velto::testing::TestCgroup;

constexpr auto kDeadline = 10s;
constexpr std::uint16_t kQueueNumber = 13;
constexpr std::uint16_t kPort = 8001;
constexpr int kCurlConnectFailed = 7;

// Counts the deliveries of one notification, as another process sees them.
class Notifications {
 public:
  Notifications(const std::filesystem::path& channel, const std::string& name) : center_(channel) {
    center_.addObserver(name, [this](const std::string&) {
      std::lock_guard guard(lock_);
      ++count_;
      changed_.notify_all();
    });
  }
  bool waitFor(int count, std::chrono::milliseconds limit = kDeadline) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return count_ >= count; });
  }
  int count() {
    std::lock_guard guard(lock_);
    return count_;
  }

 private:
  platform::InotifyNotificationCenter center_;
  std::mutex lock_;
  std::condition_variable changed_;
  int count_ = 0;
};

class CompanionProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(shared_);
    std::filesystem::create_directories(channel_);
  }

  std::vector<std::string> environment() const {
    return {"VELTO_SHARED_DIR=" + shared_.string(), "VELTO_NOTIFY_DIR=" + channel_.string()};
  }

  // Runs velto to its end: its exit status and standard output.
  std::pair<int, std::string> velto(const std::string& arguments) {
    auto [output, status] = velto::testing::run("VELTO_SHARED_DIR=" + shared_.string() +
                                                " VELTO_NOTIFY_DIR=" + channel_.string() + " " +
                                                VELTO_COMMAND + " " + arguments + " 2>&1");
    return {status, output};
  }

  velto::testing::TempDirectory directory_;
  std::filesystem::path shared_ = directory_ / "shared";
  std::filesystem::path channel_ = directory_ / "notify";
};

// flowsieve deciding the connections of a copy of curl in a network namespace.
class CompanionFilterTest : public CompanionProgramTest {
 protected:
  void SetUp() override {
    CompanionProgramTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    ASSERT_TRUE(cgroup_.created());
    client_ = (std::filesystem::canonical(directory_.path()) / "client").string();
    std::filesystem::copy_file("/usr/bin/curl", client_);
    server_ = std::make_unique<HttpStub>(
        *namespaces_, std::vector<std::pair<int, std::uint16_t>>{{AF_INET, kPort}});
    // A companion is there to answer.
    ASSERT_TRUE(platform::files::writeAtomically(shared_ / "prompter-alive", "alive"));
    requested_ = std::make_unique<Notifications>(channel_, "com.tunmo.Velto.promptRequested");
    filter_ =
        std::make_unique<Program>(std::vector<std::string>{VELTO_FLOWSIEVE_COMMAND, "--queue-num",
                                                           std::to_string(kQueueNumber),
                                                           "--bpf-cgroup", cgroup_.path().string()},
                                  environment());
    ASSERT_TRUE(filter_->waitForOutput("filter started", kDeadline * 3)) << filter_->output();
  }

  void TearDown() override {
    if (filter_) {
      filter_->signal(SIGTERM);
      EXPECT_EQ(filter_->wait(kDeadline), std::optional<int>(0)) << filter_->output();
    }
    filter_.reset();
    server_.reset();
    namespaces_.reset();
  }

  // Run in the test's cgroup, where the filter's kernel programs see it.
  std::unique_ptr<Program> fetch() {
    auto command = cgroup_.prefix();
    command.insert(command.end(),
                   {client_, "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20",
                    std::string("http://") + NetworkNamespaces::kServerIPv4 + ":" +
                        std::to_string(kPort) + "/"});
    return std::make_unique<Program>(command);
  }

  // A connection held for the `count`th prompt. flowsieve reloads its rules on a queue of its own
  // after the notification, so a connection made at once may still meet the rules before: it is
  // made again until one is asked about.
  std::unique_ptr<Program> fetchAsked(int count) {
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    auto client = fetch();
    while (std::chrono::steady_clock::now() < deadline) {
      if (requested_->waitFor(count, 50ms)) return client;
      // Decided without a question: the rules before the change still held.
      if (client->wait(0ms)) client = fetch();
    }
    ADD_FAILURE() << "no prompt came";
    return client;
  }

  // The id of the one open prompt, as velto lists it.
  std::string openPromptID() {
    auto [status, output] = velto("prompts list --json");
    EXPECT_EQ(status, 0) << output;
    auto list = nlohmann::json::parse(output, nullptr, false);
    if (!list.is_array() || list.size() != 1) {
      ADD_FAILURE() << output;
      return "";
    }
    EXPECT_EQ(list[0]["app"], client_);
    EXPECT_EQ(list[0]["address"], NetworkNamespaces::kServerIPv4);
    EXPECT_EQ(list[0]["port"], kPort);
    return list[0]["id"];
  }

  std::string client_;
  // The kernel programs attach here, never to the machine's root cgroup.
  TestCgroup cgroup_;
  std::unique_ptr<NetworkNamespaces> namespaces_;
  std::unique_ptr<HttpStub> server_;
  std::unique_ptr<Notifications> requested_;
  std::unique_ptr<Program> filter_;
};

TEST_F(CompanionFilterTest, AnAnswerResolvesTheHeldConnectionAndARememberedOneDecidesTheNext) {
  struct Case {
    const char* answer;
    int exitStatus;
  };
  int asked = 0;
  for (auto [answer, exitStatus] : {Case{"allow", 0}, Case{"block", kCurlConnectFailed}}) {
    SCOPED_TRACE(answer);
    auto client = fetchAsked(++asked);
    EXPECT_EQ(client->wait(0ms), std::nullopt) << "held until the answer";
    std::string id = openPromptID();
    auto answering = std::chrono::steady_clock::now();
    auto [status, output] =
        velto("prompts answer " + id + " " + answer + " --remember destination");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(client->wait(kDeadline), std::optional<int>(exitStatus));
    auto answered = std::chrono::steady_clock::now() - answering;
    // The same command with nothing to do: what starting velto costs, for comparison.
    auto baseline = std::chrono::steady_clock::now();
    velto("prompts list");
    auto listed = std::chrono::steady_clock::now() - baseline;
    RecordProperty(
        std::string(answer) + "_answer_to_verdict_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(answered).count()));
    RecordProperty(
        std::string(answer) + "_velto_list_us",
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(listed).count()));

    // The remembered answer is a rule: the next connection is decided without a prompt.
    EXPECT_EQ(fetch()->wait(kDeadline), std::optional<int>(exitStatus));
    EXPECT_EQ(requested_->count(), asked);
    auto [removed, text] =
        velto("rules remove " + client_ + " --host " + NetworkNamespaces::kServerIPv4);
    EXPECT_EQ(removed, 0) << text;
  }
}

TEST_F(CompanionFilterTest, AFiveMinuteRuleStopsApplyingOnceItsTimeHasPassed) {
  auto [status, output] = velto("rules allow " + client_ + " --for 5m");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(fetch()->wait(kDeadline), std::optional<int>(0));
  EXPECT_EQ(requested_->count(), 0);

  // Six minutes on, the companion's next start ends the rule: the program is asked about again.
  auto later = shared::formatIsoDateTime(std::chrono::time_point_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now() + 6min));
  std::tie(status, output) = velto("--now " + later + " rules list");
  ASSERT_EQ(status, 0) << output;
  EXPECT_EQ(output.find(client_), std::string::npos) << output;
  auto client = fetchAsked(1);
  std::tie(status, output) = velto("prompts answer " + openPromptID() + " allow");
  EXPECT_EQ(status, 0) << output;
  EXPECT_EQ(client->wait(kDeadline), std::optional<int>(0));
}

TEST_F(CompanionFilterTest, ServeAnswersEveryPromptAtOnce) {
  Program serve({VELTO_COMMAND, "serve", "--answer", "block"}, environment());
  // Refused: answered, since the 35 s backstop would have let it through.
  EXPECT_EQ(fetch()->wait(30s), std::optional<int>(kCurlConnectFailed));
  EXPECT_EQ(requested_->count(), 1);
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(kDeadline), std::optional<int>(0));
  // Gone, it no longer passes for a companion.
  EXPECT_FALSE(platform::files::exists(shared_ / "prompter-alive"));
  EXPECT_FALSE(platform::files::exists(shared_ / "rules.json"));
}

// A query for the name, over UDP.
velto::testing::Bytes query(const std::string& name) {
  velto::testing::Bytes bytes = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  std::size_t start = 0;
  while (start <= name.size()) {
    auto dot = name.find('.', start);
    auto label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bytes.push_back(static_cast<std::uint8_t>(label.size()));
    bytes.insert(bytes.end(), label.begin(), label.end());
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (std::uint8_t byte : {0, 0, 1, 0, 1}) bytes.push_back(byte);
  return bytes;
}

int rcode(const std::optional<velto::testing::Bytes>& reply) {
  return reply && reply->size() > 3 ? (*reply)[3] & 0x0F : -1;
}

TEST_F(CompanionProgramTest, AnImportedHostsFileMakesNameSieveAnswerNXDOMAIN) {
  constexpr int kNXDomain = 3;
  std::uint16_t port = velto::testing::freePort();
  ASSERT_TRUE(platform::files::writeAtomically(shared_ / "hosts-blocklist.txt", "ready.test\n"));
  ASSERT_TRUE(
      platform::files::writeAtomically(directory_ / "resolv.conf", "nameserver 127.0.0.1\n"));
  velto::testing::Child proxy({NAMESIEVE_COMMAND, "--listen", "127.0.0.1:" + std::to_string(port),
                               "--resolv-conf", (directory_ / "resolv.conf").string(),
                               "--upstream-port", std::to_string(velto::testing::freePort())},
                              environment(), directory_ / "namesieve.log");
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (rcode(velto::testing::askUDP(port, query("ready.test"), 200ms)) != kNXDomain &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(rcode(velto::testing::askUDP(port, query("ready.test"))), kNXDomain);
  EXPECT_NE(rcode(velto::testing::askUDP(port, query("www.ads.test"))), kNXDomain);

  ASSERT_TRUE(platform::files::writeAtomically(
      directory_ / "hosts", "127.0.0.1 localhost\n0.0.0.0 ads.test # ads\n0.0.0.0 tracker.test\n"));
  auto [status, output] = velto("hosts import " + (directory_ / "hosts").string());
  ASSERT_EQ(status, 0) << output;
  EXPECT_NE(output.find("took 2 names: 2 added"), std::string::npos) << output;
  // The import announces the list; NameSieve reloads it.
  deadline = std::chrono::steady_clock::now() + kDeadline;
  while (rcode(velto::testing::askUDP(port, query("www.ads.test"), 200ms)) != kNXDomain &&
         std::chrono::steady_clock::now() < deadline) {
  }
  EXPECT_EQ(rcode(velto::testing::askUDP(port, query("www.ads.test"))), kNXDomain);
  EXPECT_EQ(rcode(velto::testing::askUDP(port, query("tracker.test"))), kNXDomain);
}

}  // namespace
}  // namespace velto::companion
