/*
 * Runs an UpstreamResolver against scripted servers, over UDP and TCP, and checks which servers it
 * asks, when it gives up on one and what it finally reports. A test sets up servers by address,
 * asks with a server list, then drives the virtual dispatch and looks at the collected replies,
 * the recorded requests and the logged errors. Work queued on the dispatch runs only when the test
 * drives it, so what is checked before that happened inside the resolver's own call. Running until
 * idle leaves the clock standing; only an explicit advance lets a time limit expire.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "namesieve/dns/UpstreamResolver.h"
#include "platform/Logger.h"
#include "platform/fake/FakeServerExchanges.h"
#include "platform/fake/VirtualDispatch.h"
#include "tests/namesieve/proxy/DNSServers.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using platform::FakeServerExchanges;
using ::testing::_;
using testing::Bytes;
using testing::defaultAnswer;
using testing::dnsServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeQuery;
using Reply = std::optional<Bytes>;
using Delivery = FakeServerExchanges::Delivery;

// The per-server limit is the real one; the clock is virtual. 127.0.0.1 answers, 127.0.0.2 is
// silent, any other address refuses at once.
class UpstreamResolverTest : public ::testing::Test {
 protected:
  // The sink captures `this` and keeps error records alone, so a test can compare the whole list
  // of errors.
  UpstreamResolverTest() {
    servers->setServer("127.0.0.1", dnsServer());
    servers->setServer("127.0.0.2", dnsServer(testing::silence));
    previousSink = platform::Logger::setSink([this](const platform::LogRecord& record) {
      if (record.level == platform::LogLevel::error) errors.push_back(record.message);
    });
  }
  // The sink must be put back here, while `errors` still exists; a later log record would
  // otherwise write into a destroyed fixture.
  ~UpstreamResolverTest() override { platform::Logger::setSink(previousSink); }

  // One fake serves as both of the first two arguments, so UDP and TCP requests land in the same
  // record and the same open count.
  std::shared_ptr<UpstreamResolver> makeResolver(UpstreamResolver::Settings settings = {}) {
    return UpstreamResolver::create(servers, servers, settings);
  }

  // Asks over one transport; the reply lands in `replies`.
  void ask(UpstreamResolver& resolver, bool tcp, const Bytes& query,
           std::vector<std::string> list) {
    auto record = [this](Reply reply) { replies.push_back(std::move(reply)); };
    if (tcp) {
      resolver.resolveTCP(query, std::move(list), record);
    } else {
      resolver.resolve(query, std::move(list), record);
    }
  }

  std::chrono::nanoseconds now() const { return dispatch->clock()->uptime(); }
  // How many requests went to `server`.
  std::size_t asked(const std::string& server) const {
    std::size_t count = 0;
    // The comparison adds 1 for a match and 0 otherwise.
    for (const auto& request : servers->requests()) count += request.server == server;
    return count;
  }

  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  // Must stay declared after `dispatch`, which its initializer uses.
  std::shared_ptr<FakeServerExchanges> servers = FakeServerExchanges::create(dispatch);
  // In order of completion. An empty entry means that a list ended without an answer; no entry
  // means that the completion was not called.
  std::vector<Reply> replies;
  std::vector<std::string> errors;
  platform::LogSink previousSink;
};

TEST_F(UpstreamResolverTest, RelaysTheFirstUDPReplyUnexaminedEvenWithAnotherID) {
  // Five bytes are fewer than the twelve of a DNS header, so the reply can only get through if it
  // is not parsed.
  const Bytes odd{0xBE, 0xEF, 0x81, 0x80, 0x01};
  servers->setServer("127.0.0.1", dnsServer([&](const Bytes&) { return odd; }));
  auto resolver = makeResolver();
  ask(*resolver, false, makeQuery("a.example"), {"127.0.0.1"});
  dispatch->runUntilIdle();
  EXPECT_THAT(replies, ElementsAre(odd));
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
}

TEST_F(UpstreamResolverTest, ASilentServerCostsExactlyItsTimeLimitThenTheNextAnswers) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    replies.clear();
    auto resolver = makeResolver();
    const auto query = makeQuery("b.example");
    // Clock and request record carry over from the UDP round to the TCP round, so both are
    // measured as differences from here.
    const auto start = now();
    const auto before = asked("127.0.0.1");
    ask(*resolver, tcp, query, {"127.0.0.2", "127.0.0.1"});
    // One nanosecond short of the limit the silent server still has its turn, and the next one
    // must not have been asked yet.
    dispatch->advance(2500ms - 1ns);
    EXPECT_TRUE(replies.empty());
    EXPECT_EQ(asked("127.0.0.1"), before);
    // The last nanosecond ends the first exchange, and the whole second exchange fits into the
    // same instant, so the total stays at 2500ms.
    dispatch->advance(1ns);
    EXPECT_THAT(replies, ElementsAre(defaultAnswer(query)));
    EXPECT_EQ(now() - start, 2500ms);
    EXPECT_EQ(resolver->activeCountForTesting(), 0u);
    EXPECT_EQ(servers->openCount(), 0u);
  }
}

TEST_F(UpstreamResolverTest, ARefusingServerIsSkippedAtOnce) {
  for (bool tcp : {false, true}) {
    replies.clear();
    auto resolver = makeResolver();
    const auto query = makeQuery("c.example");
    ask(*resolver, tcp, query, {"127.0.0.3", "127.0.0.1"});
    dispatch->runUntilIdle();
    EXPECT_THAT(replies, ElementsAre(defaultAnswer(query))) << tcp;
  }
}

TEST_F(UpstreamResolverTest, NothingWhenEveryServerFailsAfterEachHadItsTime) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "udp");
    replies.clear();
    auto resolver = makeResolver();
    const auto before = servers->requests().size();
    // Two silent servers, one after the other, and one that refuses between them.
    ask(*resolver, tcp, makeQuery("d.example"), {"127.0.0.2", "127.0.0.3", "127.0.0.2"});
    // Two silent turns of 2500ms and a refusal that takes no time make 5s.
    dispatch->advance(5s - 1ns);
    EXPECT_TRUE(replies.empty());
    dispatch->advance(1ns);
    EXPECT_EQ(replies, std::vector<Reply>{std::nullopt});
    // An address listed twice is asked twice, and the refused request counts too: 1 + 1 + 1.
    EXPECT_EQ(servers->requests().size() - before, 3u);
  }
}

TEST_F(UpstreamResolverTest, EmptyListOrUnframableQueryCompletesAtOnceOnTheCallersThread) {
  auto resolver = makeResolver();
  ask(*resolver, false, makeQuery("e.example"), {});
  ask(*resolver, true, makeQuery("e.example"), {});
  // One byte more than the two-byte length prefix of DNS over TCP can express, whose maximum is
  // 65535.
  ask(*resolver, true, Bytes(65536, 0), {"127.0.0.1"});
  // Before anything of the dispatch ran.
  EXPECT_EQ(replies, std::vector<Reply>(3));
  EXPECT_TRUE(servers->requests().empty());
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
}

TEST_F(UpstreamResolverTest, ATCPReplyIsSentFramedAndReassembledFromItsSegments) {
  // In such small pieces even the length prefix arrives split, so the reader has to collect it
  // before it knows the reply's length.
  servers->setServer("127.0.0.1", dnsServer(defaultAnswer, Delivery::byteByByte));
  auto resolver = makeResolver();
  const auto query = makeQuery("f.example");
  ask(*resolver, true, query, {"127.0.0.1"});
  dispatch->runUntilIdle();
  EXPECT_THAT(replies, ElementsAre(defaultAnswer(query)));
  ASSERT_EQ(servers->requests().size(), 1u);
  // The fake records the raw stream, so the request is compared with the query including its
  // length prefix.
  EXPECT_EQ(servers->requests()[0].bytes, *DNSTCP::frame(query));
  EXPECT_TRUE(servers->requests()[0].stream);
  EXPECT_EQ(servers->requests()[0].port, 53);
}

TEST_F(UpstreamResolverTest, ATCPServerThatClosesOrFailsMidReplyIsSkippedAtOnce) {
  struct Case {
    Delivery delivery;
    std::size_t logged;
  };
  // The server closing its side is no failure to report.
  const Case cases[] = {{Delivery::halfThenClose, 0}, {Delivery::receiveError, 1}};
  for (const auto& c : cases) {
    replies.clear();
    errors.clear();
    servers->setServer("127.0.0.4", dnsServer(defaultAnswer, c.delivery));
    auto resolver = makeResolver();
    const auto query = makeQuery("g.example");
    const auto start = now();
    ask(*resolver, true, query, {"127.0.0.4", "127.0.0.1"});
    dispatch->runUntilIdle();
    EXPECT_THAT(replies, ElementsAre(defaultAnswer(query)));
    // An unmoved clock shows that the broken reply ended the turn, not the time limit.
    EXPECT_EQ(now(), start);
    EXPECT_EQ(errors.size(), c.logged);
    for (const auto& error : errors) {
      EXPECT_THAT(error, ::testing::StartsWith("upstream(tcp) 127.0.0.4 receive failed: "));
    }
  }
}

TEST_F(UpstreamResolverTest, AUDPReceiveErrorIsLoggedAndTheNextServerAsked) {
  servers->setServer("127.0.0.4", dnsServer(defaultAnswer, Delivery::receiveError));
  auto resolver = makeResolver();
  const auto query = makeQuery("i.example");
  ask(*resolver, false, query, {"127.0.0.4", "127.0.0.1"});
  dispatch->runUntilIdle();
  EXPECT_THAT(replies, ElementsAre(defaultAnswer(query)));
  EXPECT_THAT(errors, ElementsAre(::testing::StartsWith("upstream 127.0.0.4 receive failed: ")));
}

TEST_F(UpstreamResolverTest, AnEmptyDatagramIsNoReply) {
  // The server does answer, but with zero bytes; the resolver must move on without waiting for the
  // limit.
  servers->setServer("127.0.0.4", dnsServer([](const Bytes&) { return Bytes{}; }));
  auto resolver = makeResolver();
  const auto query = makeQuery("m.example");
  ask(*resolver, false, query, {"127.0.0.4", "127.0.0.1"});
  dispatch->runUntilIdle();
  EXPECT_THAT(replies, ElementsAre(defaultAnswer(query)));
}

TEST_F(UpstreamResolverTest, CancelAllEndsEveryExchangeAndTriesTheNextServer) {
  // The limit is far away, so only cancelAll can end these exchanges.
  auto resolver = makeResolver({.perServerTimeout = 60s});
  const auto query = makeQuery("h.example");
  ask(*resolver, false, query, {"127.0.0.2"});
  ask(*resolver, true, query, {"127.0.0.2", "127.0.0.1"});
  dispatch->runUntilIdle();
  EXPECT_EQ(resolver->activeCountForTesting(), 2u);
  resolver->cancelAll();
  // The count drops within cancelAll itself, while the completions and the next attempt follow
  // when the dispatch runs.
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
  dispatch->runUntilIdle();
  // The UDP list had no other server and ends empty; the TCP list goes on to 127.0.0.1.
  EXPECT_THAT(replies, ElementsAre(std::nullopt, defaultAnswer(query)));
  EXPECT_EQ(servers->openCount(), 0u);
  EXPECT_EQ(now(), 0ns);
}

TEST_F(UpstreamResolverTest, BeyondTheBoundAnExchangeFailsAtOnceAndABurstIsLoggedOnce) {
  auto resolver = makeResolver({.perServerTimeout = 60s, .maxExchangesInFlight = 2});
  ask(*resolver, false, makeQuery("j.example"), {"127.0.0.2"});
  ask(*resolver, true, makeQuery("j.example"), {"127.0.0.2"});
  dispatch->runUntilIdle();

  // At the bound every attempt fails at once, over either transport, on the caller's thread; a
  // list goes on to its next server, which fails alike.
  for (int i = 0; i < 3; ++i) {
    ask(*resolver, false, makeQuery("k.example"), {"127.0.0.2", "127.0.0.1"});
    ask(*resolver, true, makeQuery("k.example"), {"127.0.0.2"});
  }
  // Six empty replies, one for each list: two lists in each of three rounds.
  EXPECT_EQ(replies, std::vector<Reply>(6));
  // Refusals count attempts, not lists: each round has two from the UDP list and one from the TCP
  // list, so 3 * 3 = 9.
  EXPECT_EQ(resolver->refusedCountForTesting(), 9u);
  EXPECT_EQ(servers->requests().size(), 2u);
  EXPECT_THAT(errors, ElementsAre(HasSubstr("2 upstream exchanges open, the most allowed")));

  std::vector<std::string> infos;
  // Replaces the fixture's sink, so from here records of every level go to `infos` and `errors`
  // stays as it is.
  platform::Logger::setSink(
      [&](const platform::LogRecord& record) { infos.push_back(record.message); });
  resolver->cancelAll();
  dispatch->runUntilIdle();
  EXPECT_THAT(infos, ElementsAre(HasSubstr("9 failed at once")));
  // Room again.
  ask(*resolver, false, makeQuery("l.example"), {"127.0.0.2"});
  // The request went out during the call, before the dispatch ran again.
  EXPECT_EQ(servers->requests().size(), 3u);
  resolver->cancelAll();
  dispatch->runUntilIdle();
  // Six refused lists, the two cancelled first and the one cancelled last.
  EXPECT_EQ(replies.size(), 9u);
  EXPECT_EQ(resolver->refusedCountForTesting(), 9u);
  // Nothing was refused since the summary, so the second cancelAll adds no other.
  EXPECT_EQ(infos.size(), 1u);
}

TEST_F(UpstreamResolverTest, AResolverGoneMeanwhileCallsNoCompletionForTheRestOfItsList) {
  auto resolver = makeResolver();
  ask(*resolver, false, makeQuery("n.example"), {"127.0.0.2", "127.0.0.1"});
  resolver.reset();
  // Twice the limit of 2500ms, enough for both servers of the list to have had their turns.
  dispatch->advance(5s);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(asked("127.0.0.1"), 0u);
}

}  // namespace
}  // namespace velto::namesieve
