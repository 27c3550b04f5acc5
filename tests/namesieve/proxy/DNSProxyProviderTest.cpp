/*
 * Asks the provider directly which servers a query should go to and whether a name is blocked, and
 * checks what starting, stopping and a blocklist notification do. The fixture supplies a provider
 * that is already started, together with the settings, logs, registry and dispatch around it. A
 * test changes one of these and asks again, so a change has to take effect on the running
 * provider. One test hands over a flow, and that is to see it refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/proxy/DNSProxyProvider.h"
#include "tests/namesieve/proxy/ProxyFixture.h"

namespace velto::namesieve {
namespace {

using platform::DNSSettings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeQuery;
using Servers = std::vector<std::string>;

class DNSProxyProviderTest : public testing::ProxyFixture {
 protected:
  // Takes the name through a real encoded query and the parser, so the spelling and case given
  // here reach the server choice as a client would send them.
  Servers serversFor(const std::string& name) {
    return provider->upstreamServers(DNSMessage::parseQuery(makeQuery(name)));
  }
};

// One row of the table below: the system settings in their given order, the name asked for, and
// the servers expected, where order and repeats count.
struct ServerCase {
  const char* what;
  std::vector<DNSSettings> settings;
  const char* name;
  Servers expected;
};

TEST_F(DNSProxyProviderTest, UpstreamServersFollowTheBestMatchDomainThenDefaultsThenAny) {
  const DNSSettings a{.servers = {"10.0.0.1"}};
  const DNSSettings b{.servers = {"10.0.0.2"}, .matchDomains = std::vector<std::string>{"b.c"}};
  // Means the same domain as b.c: the outer dots and the case are ignored when matching.
  const DNSSettings dotted{.servers = {"10.0.0.3"},
                           .matchDomains = std::vector<std::string>{".B.C."}};
  const DNSSettings longer{.servers = {"10.0.0.4"},
                           .matchDomains = std::vector<std::string>{"a.b.c"}};
  const DNSSettings b2{.servers = {"10.0.0.5"}, .matchDomains = std::vector<std::string>{"b.c"}};
  const DNSSettings empty{.servers = {}};
  // Once its dots are stripped the domain is empty, and an empty domain is a suffix of every name.
  // It therefore counts as a match for example.org.
  const DNSSettings allDots{.servers = {"10.0.0.6"},
                            .matchDomains = std::vector<std::string>{"..."}};
  const ServerCase cases[] = {
      {"match domain below", {a, b}, "x.b.c", {"10.0.0.2"}},
      {"match domain itself", {a, b}, "b.c", {"10.0.0.2"}},
      {"not a label boundary", {a, b}, "xb.c", {"10.0.0.1"}},
      {"other names get the defaults", {a, b}, "example.org", {"10.0.0.1"}},
      {"dots and case of the domain", {a, dotted}, "x.b.c", {"10.0.0.3"}},
      {"query name case", {a, b}, "X.B.C", {"10.0.0.2"}},
      {"longer domain wins", {b, longer}, "x.a.b.c", {"10.0.0.4"}},
      {"first of equal domains wins", {b, b2}, "x.b.c", {"10.0.0.2"}},
      {"no match and no defaults: all", {b, longer}, "example.org", {"10.0.0.2", "10.0.0.4"}},
      {"all-dots domain matches everything", {allDots, b}, "example.org", {"10.0.0.6"}},
      {"defaults concatenated", {a, empty, a}, "example.org", {"10.0.0.1", "10.0.0.1"}},
      {"all lists empty: fallback", {empty, empty}, "example.org", {"127.0.0.9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings->set(c.settings);
    EXPECT_EQ(serversFor(c.name), c.expected);
  }
}

TEST_F(DNSProxyProviderTest, UnparsableQueryStillGetsServers) {
  const DNSSettings a{.servers = {"10.0.0.1"}};
  const DNSSettings b{.servers = {"10.0.0.2"}, .matchDomains = std::vector<std::string>{"b.c"}};
  // Three bytes are shorter than the 12-byte DNS header, so there is no name to match. The choice
  // falls to the defaults, and with b alone to whatever servers exist.
  const std::vector<std::uint8_t> garbage{1, 2, 3};
  settings->set(std::vector{a, b});
  EXPECT_EQ(provider->upstreamServers(DNSMessage::parseQuery(garbage)), Servers{"10.0.0.1"});
  settings->set(std::vector{b});
  EXPECT_EQ(provider->upstreamServers(DNSMessage::parseQuery(garbage)), Servers{"10.0.0.2"});
}

TEST_F(DNSProxyProviderTest, WithoutSystemSettingsTheFallbacksAreUsedAndLoggedOncePerChange) {
  const std::string missing = "no system DNS servers available; using fallback resolvers";
  const DNSSettings a{.servers = {"10.0.0.1"}};
  struct Step {
    std::optional<std::vector<DNSSettings>> settings;
    Servers expected;
    std::size_t logged;  // messages of the category so far, the start's included
  };
  // The first message is the start's, so the first step brings the count to 2. Absent settings and
  // an empty list are the same state: moving from one to the other logs nothing. Having servers
  // again in between is what lets the message appear a third time.
  const std::vector<Step> steps = {
      {std::nullopt, {"127.0.0.9"}, 2},
      {std::nullopt, {"127.0.0.9"}, 2},
      {std::vector<DNSSettings>{}, {"127.0.0.9"}, 2},
      {std::vector{a}, {"10.0.0.1"}, 2},
      {std::vector{a}, {"10.0.0.1"}, 2},
      {std::vector<DNSSettings>{}, {"127.0.0.9"}, 3},
      {std::vector<DNSSettings>{}, {"127.0.0.9"}, 3},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    settings->set(steps[i].settings);
    EXPECT_EQ(serversFor("example.org"), steps[i].expected);
    const auto messages = logs.messages("proxy");
    ASSERT_EQ(messages.size(), steps[i].logged);
    // The steps with servers still see the fallback message last, so getting servers back is not
    // logged.
    EXPECT_EQ(messages.back(), steps[i].logged > 1 ? missing : messages.front());
  }
}

TEST_F(DNSProxyProviderTest, BuiltInFallbacksAreTwoServicesWithIPv4ThenIPv6Each) {
  const auto fallbacks = DNSProxyProvider::defaultFallbackResolvers();
  ASSERT_EQ(fallbacks.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // A textual IPv6 address contains a colon and a dotted IPv4 address does not, so odd positions
    // must be IPv6 and even ones IPv4.
    EXPECT_EQ(fallbacks[i].find(':') != std::string::npos, i % 2 == 1) << fallbacks[i];
  }
}

TEST_F(DNSProxyProviderTest, RefusesFlowsThatAreNeitherDatagramsNorStreams) {
  EXPECT_FALSE(provider->handleNewFlow(std::make_shared<platform::FakeOtherFlow>()));
}

TEST_F(DNSProxyProviderTest, StartLogsTheLoadedCountAndStopTheReasonAndFlushes) {
  EXPECT_THAT(logs.messages("proxy"), ElementsAre("DNS proxy started (2 blocked hosts)"));
  // Deciding is enough to count the block and queue its log line; no flow or reply is involved.
  provider->decideQuery(DNSMessage::parseQuery(makeQuery("blocked.example")), std::nullopt);
  bool completed = false;
  // The completion has to run before stopProxy returns, as nothing drives the dispatch between
  // this call and the check. Both files are read afterwards under the same condition, so stopping
  // must write them itself.
  provider->stopProxy(15, [&] { completed = true; });
  EXPECT_TRUE(completed);
  EXPECT_THAT(logs.messages("proxy").back(), "DNS proxy stopped (reason 15)");
  EXPECT_THAT(platform::files::readFile(dir / "dns-stats.json").value_or(""),
              HasSubstr(R"("blocked":1)"));
  // The block log's line is written too, though its queue has not run since.
  EXPECT_THAT(platform::files::readFile(dir / "dns-blocks.log").value_or(""),
              HasSubstr("|unknown|unknown|blocked.example|53|block\n"));
  provider.reset();
}

TEST_F(DNSProxyProviderTest, BlocklistReloadsAfterTheNotification) {
  EXPECT_EQ(provider->decideQuery(DNSMessage::parseQuery(makeQuery("new.example")), std::nullopt),
            DNSProxyProvider::Decision::forward);
  // The file has to be in place before the notification, because the reload reads it.
  ASSERT_TRUE(platform::files::writeAtomically(dir / "hosts-blocklist.txt", "new.example\n"));
  registry->post("com.tunmo.Velto.blocklistUpdated");
  dispatch->runUntilIdle();
  EXPECT_EQ(
      provider->decideQuery(DNSMessage::parseQuery(makeQuery("www.new.example")), std::nullopt),
      DNSProxyProvider::Decision::nxdomain);
}

}  // namespace
}  // namespace velto::namesieve
