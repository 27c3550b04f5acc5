/*
 * Follows DNS datagrams through a flow session, from the read that delivers them to the reply and
 * the closing of the flow. A test delivers a batch with a parallel list of endpoints; the session
 * answers blocked and local names itself, forwards the others, writes each reply to its query's
 * endpoint and reads again. Forwarded queries stay in flight until the test calls openGate(),
 * which lets it end or break the flow while replies are outstanding. Results are checked on the
 * fake flow's writes and closes and on the provider's totals, logs and block log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/proxy/FlowSession.h"
#include "tests/namesieve/proxy/ProxyFixture.h"

namespace velto::namesieve {
namespace {

using platform::FakeDatagramFlow;
using platform::FlowError;
using testing::Bytes;
using testing::defaultAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeQuery;

class FlowSessionTest : public testing::ProxyFixture {
 protected:
  // Hands a new flow to the provider, which opens it and starts the first read. The check is an
  // EXPECT because ASSERT macros return void and cannot be used in a function that returns a
  // value.
  std::shared_ptr<FakeDatagramFlow> startFlow(std::optional<std::string> app = std::nullopt) {
    auto flow = track(std::make_shared<FakeDatagramFlow>(std::move(app)));
    EXPECT_TRUE(provider->handleNewFlow(flow));
    return flow;
  }

  // The reply expected for a blocked or locally answered query. The result is dereferenced
  // unchecked, so the query must be one that makeResponse can answer.
  static Bytes nxdomain(const Bytes& query) {
    return *DNSMessage::makeResponse(query, DNSProxyProvider::kNXDomain, true);
  }
};

TEST_F(FlowSessionTest, BlockedNameIsAnsweredOnItsEndpointCountedAndLoggedNotForwarded) {
  auto flow = startFlow("com.example.Browser");
  const auto query = makeQuery("ads.BLOCKED.example");
  const auto from = endpoint("10.0.0.53:53");
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{query}, FakeDatagramFlow::Endpoints{from}));
  ASSERT_TRUE(flow->waitForWrites(1));
  const auto write = flow->writes()[0];
  EXPECT_THAT(write.datagrams, ElementsAre(nxdomain(query)));
  ASSERT_EQ(write.endpoints.size(), 1u);
  EXPECT_EQ(write.endpoints[0], from);
  // The pair holds the blocked count first, then the forwarded count.
  EXPECT_EQ(totals(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
  // The name was sent as ads.BLOCKED.example: it matches the list whatever its case and is logged
  // in lower case.
  EXPECT_THAT(blockLog(), HasSubstr("|com.example.Browser|Browser|ads.blocked.example|53|block\n"));
  EXPECT_EQ(upstreamQueries(), 0);
  // The session must ask for more data after answering, or later queries on this flow would never
  // be seen.
  EXPECT_TRUE(flow->hasPendingRead());
}

// The platform names no application for a datagram flow, but tells the client's socket: the line
// names the application found behind it, as the content filter would.
TEST_F(FlowSessionTest, ABlockedQueryNamesTheApplicationBehindItsClientSocket) {
  const auto dig = platform::FakeClientApplications::loopbackClient(40001);
  const auto gone = platform::FakeClientApplications::loopbackClient(40002);
  applications->setOwner(dig, "/usr/bin/dig");
  // Each case uses a name of its own, so the log's throttle of one line a minute cannot swallow a
  // later case. An application named by the flow makes the lookup unnecessary, and without a
  // socket there is nothing to look up, hence 0 in the last two.
  struct Case {
    const char* name;
    std::optional<std::string> flowApp;
    std::optional<platform::ClientSocket> socket;
    std::string line;
    std::size_t lookups;
  } cases[] = {
      {"a.blocked.example", std::nullopt, dig, "|/usr/bin/dig|dig|a.blocked.example|53|block", 1},
      {"b.blocked.example", std::nullopt, gone, "|unknown|unknown|b.blocked.example|53|block", 1},
      {"c.blocked.example", std::nullopt, std::nullopt,
       "|unknown|unknown|c.blocked.example|53|block", 0},
      {"d.blocked.example", "com.example.Browser", dig,
       "|com.example.Browser|Browser|d.blocked.example|53|block", 0},
  };
  for (const auto& c : cases) {
    auto flow = startFlow(c.flowApp);
    // Set after the provider has taken the flow, so the session has to read the socket when a
    // query arrives and not while starting.
    flow->setClientSocket(c.socket);
    // The list of lookups grows over all cases, so the difference is what belongs to this one.
    const auto before = applications->asked().size();
    ASSERT_TRUE(flow->deliver(std::vector<Bytes>{makeQuery(c.name)},
                              FakeDatagramFlow::Endpoints{endpoint("127.0.0.1:53")}));
    ASSERT_TRUE(flow->waitForWrites(1));
    EXPECT_THAT(blockLog(), HasSubstr(c.line + "\n")) << c.name;
    EXPECT_EQ(applications->asked().size() - before, c.lookups) << c.name;
  }
}

TEST_F(FlowSessionTest, ForwardedReplyGoesBackUnchangedToTheQuerysEndpoint) {
  openGate();
  auto flow = startFlow();
  const auto query = makeQuery("www.example.org", 0x4242);
  const auto from = endpoint("192.0.2.1:53");
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{query}, FakeDatagramFlow::Endpoints{from}));
  settle();
  ASSERT_TRUE(flow->waitForWrites(1));
  // defaultAnswer appends a byte after the message, so equality also shows that the reply is
  // passed on whole and not rebuilt from its parsed parts.
  EXPECT_THAT(flow->writes()[0].datagrams, ElementsAre(defaultAnswer(query)));
  EXPECT_EQ(flow->writes()[0].endpoints[0], from);
  EXPECT_EQ(totals(), std::make_pair(std::int64_t{0}, std::int64_t{1}));
}

TEST_F(FlowSessionTest, SurplusDatagramsWithoutEndpointsAreIgnored) {
  auto flow = startFlow();
  const std::vector<Bytes> datagrams{makeQuery("blocked.example", 1),
                                     makeQuery("blocked.example", 2),
                                     makeQuery("blocked.example", 3)};
  ASSERT_TRUE(flow->deliver(datagrams, FakeDatagramFlow::Endpoints{endpoint("a"), endpoint("b")}));
  // The next read is issued once the batch is done. Waiting for it, and not for two writes, makes
  // sure that a third write would have been noticed.
  ASSERT_TRUE(flow->waitForPendingRead());
  ASSERT_EQ(flow->writes().size(), 2u);
  EXPECT_EQ(flow->writes()[1].datagrams[0], nxdomain(datagrams[1]));
  EXPECT_EQ(totals().first, 2);
}

struct LocalCase {
  const char* name;
  std::uint16_t qtype;
  bool answeredLocally;
};

TEST_F(FlowSessionTest, DesignatedResolverDiscoveryNamesAreAnsweredWithoutCountingOrLogging) {
  openGate();
  // Below resolver.arpa the type does not matter, but in the reverse zones it does:
  // _dns.1.0.0.127.in-addr.arpa is answered locally for type 64 and forwarded for type 1.
  const LocalCase cases[] = {
      {"resolver.arpa", 1, true},                 // on the blocklist too: still not counted
      {"x.resolver.arpa", 28, true},              // below it, any type
      {"_dns.resolver.arpa", 64, true},           // the discovery name itself
      {"_dns.1.0.0.127.in-addr.arpa", 64, true},  // SVCB in the IPv4 reverse zone
      {"_dns.1.0.0.0.ip6.arpa", 65, true},        // HTTPS in the IPv6 reverse zone
      {"_dns.1.0.0.127.in-addr.arpa", 1, false},  // another type goes through the list
      {"_dns.example.com", 65, false},            // an ordinary domain too
      {"xresolver.arpa", 1, false},               // not below the name
  };
  auto flow = startFlow();
  std::size_t expectedWrites = 0;
  std::int64_t forwarded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto query = makeQuery(c.name, 7, c.qtype);
    ASSERT_TRUE(
        flow->deliver(std::vector<Bytes>{query}, FakeDatagramFlow::Endpoints{endpoint("e")}));
    settle();
    // One flow serves all the cases, so the expected number of writes is cumulative and the last
    // write is this case's reply.
    ASSERT_TRUE(flow->waitForWrites(++expectedWrites));
    const auto reply = flow->writes().back().datagrams[0];
    if (c.answeredLocally) {
      EXPECT_EQ(reply, nxdomain(query));
    } else {
      EXPECT_EQ(reply, defaultAnswer(query));
      ++forwarded;
    }
    // Local answers change neither count; the forwarded one grows just for the names that went
    // upstream.
    EXPECT_EQ(totals(), std::make_pair(std::int64_t{0}, forwarded));
  }
  EXPECT_EQ(blockLog(), "");
}

TEST_F(FlowSessionTest, MessagesWhoseNameCannotBeReadNeverGoUpstream) {
  openGate();
  auto response = makeQuery("blocked.example");
  response[2] |= 0x80;  // QR: a response
  // The question's name is a pointer to the blocked name placed after the question.
  auto forwardPointer = makeQuery("", 0x5151);
  // Keeps the 12-byte header and cuts off the empty name, type and class, so that a question can
  // be built by hand.
  forwardPointer.resize(12);
  // Offset 18 is the first byte after this question: 12 for the header, 2 for the pointer, 4 for
  // type and class. A compression pointer may only refer to an earlier place, so this name counts
  // as unreadable.
  forwardPointer.insert(forwardPointer.end(), {0xC0, 18, 0x00, 0x01, 0x00, 0x01});
  const auto blockedName = makeQuery("blocked.example");
  // Copies just the encoded name with its closing zero, leaving out the header in front and the 4
  // bytes of type and class behind.
  forwardPointer.insert(forwardPointer.end(), blockedName.begin() + 12, blockedName.end() - 4);
  const auto notUTF8 = makeQuery("\xFF.blocked.example", 0x5252);
  auto flow = startFlow();
  ASSERT_TRUE(
      flow->deliver(std::vector<Bytes>{response, forwardPointer, notUTF8},
                    FakeDatagramFlow::Endpoints{endpoint("a"), endpoint("b"), endpoint("c")}));
  ASSERT_TRUE(flow->waitForPendingRead());
  const auto writes = flow->writes();
  // Three messages but two writes: the response gets no answer, so the first write belongs to the
  // pointer message.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_THAT(writes[0].datagrams, ElementsAre(*DNSMessage::makeRefusal(forwardPointer)));
  // The response code is the low four bits of the fourth header byte.
  EXPECT_EQ(writes[0].datagrams[0][3] & 0x0F, DNSMessage::kFormErr);
  EXPECT_THAT(writes[1].datagrams, ElementsAre(nxdomain(notUTF8)));
  EXPECT_EQ(upstreamQueries(), 0);
  // The name with the invalid byte still ends in a blocked domain and counts as blocked. The
  // refused message and the ignored response count as neither.
  EXPECT_EQ(totals(), std::make_pair(std::int64_t{1}, std::int64_t{0}));
  // The log is UTF-8: the byte that is not comes out as U+FFFD.
  EXPECT_THAT(blockLog(), HasSubstr("|\xEF\xBF\xBD.blocked.example|53|block\n"));
}

TEST_F(FlowSessionTest, DrainsForwardedQueriesBeforeClosingOnce) {
  auto flow = startFlow();
  ASSERT_TRUE(
      flow->deliver(std::vector<Bytes>{makeQuery("one.example", 1), makeQuery("two.example", 2)},
                    FakeDatagramFlow::Endpoints{endpoint("a"), endpoint("b")}));
  ASSERT_EQ(upstreamQueries(), 2);
  ASSERT_TRUE(flow->endOfData());
  // Checked before the gate opens: both queries are still unanswered here, and closing now would
  // lose their replies.
  EXPECT_TRUE(flow->closes().empty());
  openGate();
  ASSERT_TRUE(flow->waitForCloses(2));
  EXPECT_EQ(flow->writes().size(), 2u);
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_FALSE(flow->hasPendingRead());
}

TEST_F(FlowSessionTest, EndOfDataWithNothingInFlightClosesAtOnce) {
  auto flow = startFlow();
  // An empty batch without an error means the end of the data.
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{}, FakeDatagramFlow::Endpoints{}));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

TEST_F(FlowSessionTest, ReadErrorWithNothingInFlightClosesTheReadSideWithIt) {
  auto flow = startFlow();
  ASSERT_TRUE(flow->deliver(std::nullopt, std::nullopt, FlowError{"reset"}));
  const auto closes = flow->closes();
  ASSERT_EQ(closes.size(), 2u);
  // The error goes with the first close, the read side's; the second close carries none.
  EXPECT_EQ(closes[0].error->localizedDescription, "reset");
  EXPECT_FALSE(closes[1].error);
  EXPECT_EQ(logs.errors("proxy").size(), 1u);
  EXPECT_THAT(logs.errors("proxy")[0], HasSubstr("flow read error: "));
  EXPECT_FALSE(flow->hasPendingRead());
}

TEST_F(FlowSessionTest, ReadErrorWhileForwardingClosesWithoutTheErrorAfterTheLastReply) {
  auto flow = startFlow();
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{makeQuery("one.example")},
                            FakeDatagramFlow::Endpoints{endpoint("a")}));
  ASSERT_EQ(upstreamQueries(), 1);
  // The error arrives with one query in flight, so closing waits for that reply. By then both
  // sides close cleanly, unlike an error on an idle flow.
  ASSERT_TRUE(flow->deliver(std::nullopt, std::nullopt, FlowError{"reset"}));
  EXPECT_TRUE(flow->closes().empty());
  openGate();
  ASSERT_TRUE(flow->waitForCloses(2));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

TEST_F(FlowSessionTest, OpenFailureIsLoggedAndClosesWithoutReading) {
  auto flow = track(std::make_shared<FakeDatagramFlow>());
  // The result has to be set before the provider sees the flow, because it is opened from
  // handleNewFlow; startFlow() would be too late. The flow still counts as accepted when opening
  // fails.
  flow->setOpenResult(FlowError{"no route"});
  ASSERT_TRUE(provider->handleNewFlow(flow));
  const auto closes = flow->closes();
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].error->localizedDescription, "no route");
  EXPECT_FALSE(closes[1].error);
  EXPECT_EQ(flow->readCount(), 0);
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("flow open failed: ")));
}

TEST_F(FlowSessionTest, NoUpstreamAnswerGivesServfailAndAnUnparsableMessageNothing) {
  settings->set(std::vector<platform::DNSSettings>{{.servers = {"127.0.0.3"}}});  // refuses
  auto flow = startFlow();
  const auto query = makeQuery("down.example");
  const Bytes garbage{0x00, 0x01, 0x02};
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{query, garbage},
                            FakeDatagramFlow::Endpoints{endpoint("a"), endpoint("b")}));
  settle();
  ASSERT_TRUE(flow->waitForWrites(1));
  // Ending the data makes the session close once nothing is in flight. That makes the write count
  // below final, and shows that the unparsable message is not left counted as outstanding, which
  // would hold the close back.
  ASSERT_TRUE(flow->endOfData());
  ASSERT_TRUE(flow->waitForCloses(2));
  ASSERT_EQ(flow->writes().size(), 1u);
  EXPECT_EQ(flow->writes()[0].datagrams[0],
            *DNSMessage::makeResponse(query, DNSProxyProvider::kServFail, false));
}

TEST_F(FlowSessionTest, WriteFailureIsLoggedAndTheSessionGoesOn) {
  auto flow = startFlow();
  flow->setWriteError(FlowError{"buffer full"});
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{makeQuery("blocked.example")},
                            FakeDatagramFlow::Endpoints{endpoint("a")}));
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("write failed: ")));
  // A failed write costs that one reply: the session reads on and closes neither side.
  EXPECT_TRUE(flow->hasPendingRead());
  EXPECT_TRUE(flow->closes().empty());
}

TEST_F(FlowSessionTest, CallbacksDoNothingOnceTheProviderIsGone) {
  auto flow = startFlow();
  provider->stopProxy(0, [] {});
  provider.reset();
  // Completes the read that was issued before the provider went away. Its callback must neither
  // answer the blocked name nor start another read.
  ASSERT_TRUE(flow->deliver(std::vector<Bytes>{makeQuery("blocked.example")},
                            FakeDatagramFlow::Endpoints{endpoint("a")}));
  EXPECT_TRUE(flow->writes().empty());
  EXPECT_FALSE(flow->hasPendingRead());
}

}  // namespace
}  // namespace velto::namesieve
