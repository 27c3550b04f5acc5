/*
 * Checks the iptables rules that FilterChain writes, first as text and then in real tables. The
 * text tests compare what removalRules() and installRules() return and run no command. The install
 * test needs root and works in network namespaces of its own, calling install(), present() and
 * remove() and counting jumps in the saved tables. The shared kChain sets no answer queue, so the
 * test of the answer rules builds another chain object.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "platform/linux/filter/FilterChain.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"

namespace velto::platform {
namespace {

const FilterChain kChain{FilterChain::Settings{.chainName = "VELTO-TEST", .queueNumber = 3}};

// Removal reads saved table text and writes restore input: a -D for each jump found, then -F and
// -X for each chain found. That order matters, since iptables will not delete a chain that is
// still jumped to or still has rules. When nothing matches, the result is empty, without even the
// table header.
TEST(FilterChainRulesTest, RemovalTakesEveryJumpAndTheChainAndNothingElse) {
  struct Case {
    const char* name;
    std::string saved;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing there", "*filter\n:OUTPUT ACCEPT [0:0]\n-A OUTPUT -j OTHER\nCOMMIT\n", ""},
      {"chain and two jumps left by crashes",
       "*filter\n:OUTPUT ACCEPT [0:0]\n:VELTO-TEST - [0:0]\n-A OUTPUT -j VELTO-TEST\n"
       "-A OUTPUT -o eth0 -j VELTO-TESTING\n-A OUTPUT -j VELTO-TEST\n"
       "-A VELTO-TEST -o lo -j RETURN\nCOMMIT\n",
       "*filter\n-D OUTPUT -j VELTO-TEST\n-D OUTPUT -j VELTO-TEST\n-F VELTO-TEST\n-X VELTO-TEST\n"
       "COMMIT\n"},
      {"a chain whose name only starts alike", "*filter\n:VELTO-TESTING - [0:0]\nCOMMIT\n", ""},
      {"an empty chain without a jump", "*filter\n:VELTO-TEST - [0:0]\nCOMMIT\n",
       "*filter\n-F VELTO-TEST\n-X VELTO-TEST\nCOMMIT\n"},
      {"both chains; the answer chain's own rule is flushed, not deleted",
       "*filter\n:INPUT ACCEPT [0:0]\n:VELTO-TEST - [0:0]\n:VELTO-TEST-ANSWERS - [0:0]\n"
       "-A INPUT -j VELTO-TEST-ANSWERS\n-A OUTPUT -j VELTO-TEST\n"
       "-A VELTO-TEST-ANSWERS -p udp -m udp --sport 53 -j NFQUEUE --queue-num 4\nCOMMIT\n",
       "*filter\n-D INPUT -j VELTO-TEST-ANSWERS\n-D OUTPUT -j VELTO-TEST\n-F VELTO-TEST\n"
       "-X VELTO-TEST\n-F VELTO-TEST-ANSWERS\n-X VELTO-TEST-ANSWERS\nCOMMIT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // kChain has no answer queue, yet the last case expects the ANSWERS chain to go too: removal
    // follows what the table holds, not the current settings.
    EXPECT_EQ(kChain.removalRules(c.saved), c.expected);
  }
}

TEST(FilterChainRulesTest, QueuesOnlyNewOutboundConnectionsAndActsOnItsOwnMarkBits) {
  for (bool ipv6 : {false, true}) {
    std::string rules = kChain.installRules(ipv6);
    EXPECT_NE(rules.find("-A VELTO-TEST -o lo -j RETURN"), std::string::npos);
    // With --queue-bypass, packets pass when no program is bound to the queue instead of being
    // dropped.
    EXPECT_NE(rules.find("-p tcp --syn -j NFQUEUE --queue-num 3 --queue-bypass"),
              std::string::npos);
    EXPECT_NE(rules.find("-p udp -m conntrack --ctstate NEW -j NFQUEUE --queue-num 3"),
              std::string::npos);
    // The mask is the single bit 26 on both sides, so saving it to the connection leaves the other
    // mark bits as they were.
    EXPECT_NE(rules.find("--save-mark --nfmask 0x4000000 --ctmask 0x4000000"), std::string::npos);
    EXPECT_NE(rules.find(ipv6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"),
              std::string::npos);
    // The loopback exemption comes before anything that queues.
    EXPECT_LT(rules.find("-o lo"), rules.find("NFQUEUE"));
    EXPECT_EQ(rules.find("ANSWERS"), std::string::npos);
  }
}

TEST(FilterChainRulesTest, AnswersEverywhereAndLoopbackQueriesGoToTheAnswerQueueOnce) {
  const FilterChain chain{
      FilterChain::Settings{.chainName = "VELTO-TEST", .queueNumber = 3, .answerQueueNumber = 4}};
  for (bool ipv6 : {false, true}) {
    std::string rules = chain.installRules(ipv6);
    // Each block must appear as one unbroken piece, so order counts: a packet carrying mark bit
    // 0x2000000 returns before the rule that would queue it.
    for (std::string expected :
         {":VELTO-TEST-ANSWERS - [0:0]\n"
          "-A VELTO-TEST-ANSWERS -m mark --mark 0x2000000/0x2000000 -j RETURN\n"
          "-A VELTO-TEST-ANSWERS -p udp --sport 53 -j NFQUEUE --queue-num 4 --queue-bypass\n"
          "-I INPUT 1 -j VELTO-TEST-ANSWERS\n",
          ":VELTO-TEST-QUERIES - [0:0]\n"
          "-A VELTO-TEST-QUERIES -m mark --mark 0x2000000/0x2000000 -j RETURN\n"
          "-A VELTO-TEST-QUERIES -o lo -p udp --dport 53 -j NFQUEUE --queue-num 4 "
          "--queue-bypass\n-I OUTPUT 1 -j VELTO-TEST-QUERIES\n"})
      EXPECT_NE(rules.find(expected), std::string::npos) << rules;
  }
}

// Adds up the IPv4 and IPv6 tables, so one installation gives 2. A save command that prints
// nothing adds none.
int jumpsInSavedTables() {
  int jumps = 0;
  for (const char* save : {"iptables-nft-save -t filter", "ip6tables-nft-save -t filter"}) {
    FILE* output = ::popen(save, "r");
    char line[512];
    // fgets keeps the newline, hence the one in the comparison; matching whole lines leaves out
    // longer rules that contain the same text.
    while (output && std::fgets(line, sizeof line, output))
      if (std::string(line) == "-A OUTPUT -j VELTO-TEST\n") ++jumps;
    if (output) ::pclose(output);
  }
  return jumps;
}

TEST(FilterChainTest, InstallReplacesWhatACrashedRunLeftAndRemoveLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  testing::NetworkNamespaces namespaces;
  ASSERT_TRUE(namespaces.ready());

  ASSERT_EQ(kChain.install(), FilterChain::Result::ok);
  EXPECT_TRUE(kChain.present());
  EXPECT_EQ(jumpsInSavedTables(), 2);
  // A run that died without removing its chain: the next start installs over it.
  ASSERT_EQ(kChain.install(), FilterChain::Result::ok);
  // Still 2 and not 4: installing again replaces the jumps instead of adding to them.
  EXPECT_EQ(jumpsInSavedTables(), 2);

  EXPECT_EQ(kChain.remove(), FilterChain::Result::ok);
  EXPECT_FALSE(kChain.present());
  EXPECT_EQ(jumpsInSavedTables(), 0);
  // Removing what is already gone counts as success, so a caller need not ask present() first.
  EXPECT_EQ(kChain.remove(), FilterChain::Result::ok);
}

TEST(FilterChainTest, AMissingCommandIsReported) {
  // Every command is missing, so nothing is run, in any namespace.
  FilterChain chain{{.ipv4Restore = "velto-no-such-restore",
                     .ipv4Save = "velto-no-such-save",
                     .ipv6Restore = "velto-no-such-restore6",
                     .ipv6Save = "velto-no-such-save6"}};
  EXPECT_EQ(chain.install(), FilterChain::Result::commandMissing);
  // Removal reports the missing command too, rather than passing off tables it could not read as
  // empty.
  EXPECT_EQ(chain.remove(), FilterChain::Result::commandMissing);
  EXPECT_FALSE(chain.present());
}

}  // namespace
}  // namespace velto::platform
