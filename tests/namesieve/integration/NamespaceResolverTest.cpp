/*
 * Checks blocking and forwarding as an ordinary program sees them, with getent resolving names
 * through the system library. The fixture builds a network namespace with its own resolv.conf, so
 * port 53 can be used without touching the host's resolver. The test starts dnsmasq and namesieve
 * inside it, waits until a forwarded name resolves through both, and then runs getent on a
 * forwarded and a blocked name.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "tests/namesieve/integration/ProgramHarness.h"
#include "tests/support/TempDirectory.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using ::testing::HasSubstr;
using testing::run;

// The system's own resolver library as the client: in a network namespace of its own, whose
// resolv.conf (ip netns exec mounts /etc/netns/NAME/resolv.conf) names namesieve on 127.0.0.1:53,
// which forwards to dnsmasq on 127.0.0.2:53. The namespace has only its loopback.
class NamespaceResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    ASSERT_EQ(run("ip netns add " + name).second, 0);
    // Set as soon as the namespace exists, so TearDown deletes it even when a later step of SetUp
    // fails, and leaves it alone after a skip.
    created = true;
    ASSERT_EQ(run(exec("ip link set lo up")).second, 0);
    std::filesystem::create_directories(etc);
    std::ofstream(etc / "resolv.conf") << "nameserver 127.0.0.1\n";
    std::filesystem::create_directories(dir / "shared");
    std::ofstream(dir / "shared" / "hosts-blocklist.txt") << "blocked.example\n";
    // Kept apart from resolv.conf, which points at namesieve itself: clients read that one and
    // namesieve this one.
    std::ofstream(dir / "upstream.conf") << "nameserver 127.0.0.2\n";
    std::ofstream(dir / "dnsmasq.conf") << "no-resolv\nno-hosts\nlisten-address=127.0.0.2\n"
                                           "bind-interfaces\naddress=/fwd.test/192.0.2.7\n";
  }

  void TearDown() override {
    // The processes are stopped before their namespace is deleted. The error code keeps remove_all
    // from throwing during cleanup.
    proxy.reset();
    dnsmasq.reset();
    if (created) run("ip netns del " + name);
    std::error_code ignored;
    std::filesystem::remove_all(etc, ignored);
  }

  std::string exec(const std::string& command) const {
    return "ip netns exec " + name + " " + command;
  }
  std::vector<std::string> inNamespace(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name});
    return argv;
  }

  // The process ID keeps test programs running at the same time from using one namespace. The path
  // in etc is built from this field, so it must stay declared first.
  std::string name = "velto-test-" + std::to_string(::getpid());
  std::filesystem::path etc = "/etc/netns/" + name;
  velto::testing::TempDirectory dir;
  bool created = false;
  std::unique_ptr<Child> dnsmasq;
  std::unique_ptr<Child> proxy;
};

TEST_F(NamespaceResolverTest, GetentFailsForABlockedNameAndResolvesAForwardedOne) {
  dnsmasq = std::make_unique<Child>(inNamespace({"dnsmasq", "--keep-in-foreground", "--pid-file=",
                                                 "--conf-file=" + (dir / "dnsmasq.conf").string()}),
                                    std::vector<std::string>{}, dir / "dnsmasq.log");
  proxy = std::make_unique<Child>(
      inNamespace({NAMESIEVE_COMMAND, "--listen", "127.0.0.1:53", "--resolv-conf",
                   (dir / "upstream.conf").string()}),
      std::vector<std::string>{"VELTO_SHARED_DIR=" + (dir / "shared").string(),
                               "VELTO_NOTIFY_DIR=" + (dir / "notify").string()},
      dir / "namesieve.log");
  // Ready once it answers the forwarded name through dnsmasq.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string answer;
  while (answer != "192.0.2.7\n" && std::chrono::steady_clock::now() < deadline) {
    // The one-second limit on dig keeps an early try from using up the deadline while the servers
    // start.
    answer = run(exec("dig @127.0.0.1 +short +tries=1 +time=1 www.fwd.test")).first;
  }
  ASSERT_EQ(answer, "192.0.2.7\n");

  const auto [forwarded, forwardedStatus] = run(exec("getent hosts www.fwd.test"));
  EXPECT_EQ(forwardedStatus, 0);
  EXPECT_THAT(forwarded, HasSubstr("192.0.2.7"));
  const auto [blocked, blockedStatus] = run(exec("getent hosts ads.blocked.example"));
  EXPECT_EQ(blockedStatus, 2) << blocked;  // 2: the name was not found
}

}  // namespace
}  // namespace velto::namesieve
