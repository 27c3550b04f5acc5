#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/netfilter/HttpStub.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"
#include "tests/platform/netfilter/Program.h"
#include "tests/platform/netfilter/TestCgroup.h"
#include "tests/support/TempDirectory.h"

// Each daemon does its work with exactly the privileges its systemd unit leaves it: root confined
// to the unit's capability bounding set, without new privileges (setpriv stands in for the service
// manager), in network namespaces and a cgroup of the test's own. The clients run as another user,
// so that naming them takes what reading other users' processes takes.
namespace velto {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespaces;
using testing::Program;

constexpr auto kDeadline = 10s;
constexpr const char* kNobody = "65534";

// The settings of a unit file's [Service] section; a repeated key's values joined by spaces.
std::map<std::string, std::string> serviceSettings(const std::string& unit) {
  std::ifstream file(std::filesystem::path(VELTO_UNIT_DIRECTORY) / unit);
  std::map<std::string, std::string> settings;
  bool inService = false;
  for (std::string line; std::getline(file, line);) {
    if (line.starts_with('[')) inService = line == "[Service]";
    auto equals = line.find('=');
    if (!inService || line.starts_with('#') || equals == std::string::npos) continue;
    auto& value = settings[line.substr(0, equals)];
    value += (value.empty() ? "" : " ") + line.substr(equals + 1);
  }
  return settings;
}

// The unit's confinement as a command line: its capability bounding set (root's capabilities
// after exec are that set), nothing inherited or ambient, no new privileges (setpriv), and its
// view of /proc.
std::vector<std::string> confinedAsTheUnitSays(const std::string& unit) {
  auto settings = serviceSettings(unit);
  std::string bounding = "-all";
  std::istringstream names(settings["CapabilityBoundingSet"]);
  for (std::string name; names >> name;) {
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    bounding += ",+" + name.substr(name.starts_with("cap_") ? 4 : 0);
  }
  std::vector<std::string> command = {"/usr/bin/setpriv", "--bounding-set=" + bounding,
                                      "--inh-caps=-all", "--ambient-caps=-all"};
  if (settings["NoNewPrivileges"] == "yes") command.push_back("--no-new-privs");
  // Processes it may not trace are hidden from its /proc, as the manager mounts it.
  if (settings["ProtectProc"] == "invisible") {
    command.insert(command.begin(),
                   {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t proc -o hidepid=invisible proc /proc && exec \"$@\"", "sh"});
  }
  return command;
}

// A step the daemon logged as refused for want of a privilege.
bool deniedSomething(const std::string& output) {
  return output.find("ermission denied") != std::string::npos ||
         output.find("not permitted") != std::string::npos;
}

class ServiceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    ASSERT_TRUE(cgroup_.created());
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    // Another user runs the clients from here.
    ::chmod(directory_.path().c_str(), 0755);
    std::filesystem::create_directory(directory_ / "shared");
    std::filesystem::create_directory(directory_ / "notify");
  }

  void writeFile(const std::string& name, const std::string& contents) {
    std::ofstream(directory_ / "shared" / name) << contents;
  }

  // A command run as another user in the test's cgroup, where the kernel programs see it.
  std::vector<std::string> asAnotherUser(const std::vector<std::string>& argv) const {
    auto command = cgroup_.prefix();
    for (std::string arg : {"setpriv", "--reuid", kNobody, "--regid", kNobody, "--clear-groups"})
      command.push_back(arg);
    command.insert(command.end(), argv.begin(), argv.end());
    return command;
  }

  std::unique_ptr<Program> daemon(const std::string& unit, std::vector<std::string> argv) {
    auto command = confinedAsTheUnitSays(unit);
    command.insert(command.end(), argv.begin(), argv.end());
    return std::make_unique<Program>(
        command, std::vector<std::string>{"VELTO_SHARED_DIR=" + (directory_ / "shared").string(),
                                          "VELTO_NOTIFY_DIR=" + (directory_ / "notify").string()});
  }

  std::string readShared(const std::string& name) const {
    std::ifstream file(directory_ / "shared" / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }

  testing::TestCgroup cgroup_;
  velto::testing::TempDirectory directory_;
  std::unique_ptr<NetworkNamespaces> namespaces_;
};

TEST_F(ServiceUnitTest, FlowSieveFiltersWithTheUnitsCapabilities) {
  constexpr std::uint16_t kAllowedPort = 8001, kBlockedPort = 8002;
  constexpr int kCurlConnectFailed = 7;
  testing::HttpStub server(*namespaces_, {{AF_INET, kAllowedPort}, {AF_INET, kBlockedPort}});
  const std::string client = (directory_ / "client").string();
  std::filesystem::copy_file("/usr/bin/curl", client);
  // Only a client the filter recognises is blocked: an unrecognised one would pass.
  writeFile("rules.json",
            std::string(R"([{"id":"00000000-0000-4000-8000-000000000001","bundleIdentifier":")") +
                client + R"(","appName":"client","appPath":")" + client +
                R"(","verdict":"allow","lastSeen":"2025-01-01T00:00:00Z","connectionCount":1,)"
                R"("destinationRules":[{"id":"00000000-0000-4000-8000-000000000002",)"
                R"("destination":")" +
                NetworkNamespaces::kServerIPv4 + R"(","port":)" + std::to_string(kBlockedPort) +
                R"(,"verdict":"block"}]}])");
#ifdef VELTO_FLOWSIEVE_COMMAND
  auto fetch = [&](std::uint16_t port) {
    return Program(
               asAnotherUser({client, "-s", "-o", "/dev/null", "--noproxy", "*", "--max-time", "20",
                              std::string("http://") + NetworkNamespaces::kServerIPv4 + ":" +
                                  std::to_string(port) + "/"}))
        .wait(kDeadline);
  };
  // Senders as the kernel programs record them, and as the search of /proc finds them where
  // those cannot run: each way must work with the unit's capabilities, or the client would go
  // unrecognised and pass.
  struct Case {
    const char* name;
    std::vector<std::string> identity;
    const char* said;
  };
  const Case cases[] = {
      {"kernel programs",
       {"--bpf-cgroup", cgroup_.path().string()},
       "senders recorded by the kernel"},
      {"search of /proc", {"--no-bpf"}, "senders found through /proc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(directory_ / "shared" / "recent-connections.log");
    std::vector<std::string> argv = {VELTO_FLOWSIEVE_COMMAND, "--queue-num", "31"};
    argv.insert(argv.end(), c.identity.begin(), c.identity.end());
    auto filter = daemon("velto-flowsieve.service", argv);
    ASSERT_TRUE(filter->waitForOutput("filter started", kDeadline)) << filter->output();
    EXPECT_NE(filter->output().find(c.said), std::string::npos) << filter->output();
    EXPECT_EQ(fetch(kAllowedPort), std::optional<int>(0));
    EXPECT_EQ(fetch(kBlockedPort), std::optional<int>(kCurlConnectFailed));
    filter->signal(SIGTERM);
    EXPECT_EQ(filter->wait(kDeadline), std::optional<int>(0)) << filter->output();
    EXPECT_FALSE(deniedSomething(filter->output())) << filter->output();
    EXPECT_NE(readShared("recent-connections.log").find(client + "|client|"), std::string::npos)
        << readShared("recent-connections.log");
  }
#endif
}

TEST_F(ServiceUnitTest, NameSieveAnswersOnPort53AndNamesTheAskerWithTheUnitsCapabilities) {
  writeFile("hosts-blocklist.txt", "blocked.example\n");
  std::ofstream(directory_ / "resolv.conf")
      << "nameserver " << NetworkNamespaces::kServerIPv4 << "\n";
#ifdef VELTO_NAMESIEVE_COMMAND
  auto proxy =
      daemon("velto-namesieve.service", {VELTO_NAMESIEVE_COMMAND, "--network-threads", "2",
                                         "--resolv-conf", (directory_ / "resolv.conf").string()});
  ASSERT_TRUE(proxy->waitForOutput("serving DNS on 127.0.0.1:53", kDeadline)) << proxy->output();
  // Asks for the listed name and keeps its socket open (waiting for a second reply that never
  // comes), so that the block log can name it.
  Program asker(asAnotherUser(
      {"/usr/bin/python3", "-c",
       "import socket, sys\n"
       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
       "s.sendto(bytes.fromhex('123401000001000000000000') + b'\\x07blocked\\x07example\\x00' +"
       " bytes.fromhex('00010001'), ('127.0.0.1', 53))\n"
       "reply = s.recv(512)\n"
       "print('NXDOMAIN' if reply[3] & 15 == 3 else 'other', file=sys.stderr, flush=True)\n"
       "s.recv(512)\n"}));
  EXPECT_TRUE(asker.waitForOutput("NXDOMAIN", kDeadline)) << asker.output();
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string log;
  while (log.find("|blocked.example|") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    log = readShared("dns-blocks.log");
  EXPECT_NE(log.find("|/usr/bin/python3"), std::string::npos) << log;
  proxy->signal(SIGTERM);
  EXPECT_EQ(proxy->wait(kDeadline), std::optional<int>(0)) << proxy->output();
  EXPECT_FALSE(deniedSomething(proxy->output())) << proxy->output();
#endif
}

}  // namespace
}  // namespace velto
