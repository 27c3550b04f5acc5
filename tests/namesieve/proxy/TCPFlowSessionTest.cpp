/*
 * Drives TCP flow sessions through a fake client flow and checks the frames written, how the flow
 * closes and what is logged. A name under the blocked domain is answered without the upstream,
 * while other names wait there until the gate opens, which lets a test hold queries in flight.
 * Sessions start through the provider or, where a test needs to look at one, directly. Time-outs
 * run on the virtual dispatch, so tests advance time instead of sleeping. The second fixture
 * lowers the limits so that a few short queries reach them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/dns/DNSTCP.h"
#include "namesieve/proxy/TCPFlowSession.h"
#include "tests/namesieve/proxy/ProxyFixture.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using platform::FakeStreamFlow;
using platform::FlowError;
using testing::Bytes;
using testing::defaultAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::makeQuery;

// The framing result is dereferenced unchecked, so the message must fit the two-byte length
// prefix.
Bytes framed(const Bytes& message) { return *DNSTCP::frame(message); }

// Joins frames into one buffer, since a TCP read or write can carry several messages or stop
// inside one.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class TCPFlowSessionTest : public testing::ProxyFixture {
 protected:
  // Takes the provider's own path for a new flow. Tracking the flow lets TearDown release a read
  // that is still pending, which would otherwise keep the session and the flow alive.
  std::shared_ptr<FakeStreamFlow> startFlow() {
    auto flow = track(std::make_shared<FakeStreamFlow>());
    EXPECT_TRUE(provider->handleNewFlow(flow));
    return flow;
  }
  // The framed bytes expected for a blocked query. They are built from that query, so comparing
  // them also shows which query a reply belongs to.
  static Bytes nxdomain(const Bytes& query) {
    return framed(*DNSMessage::makeResponse(query, DNSProxyProvider::kNXDomain, true));
  }
};

TEST_F(TCPFlowSessionTest, SeveralQueriesInOneReadAreAllAnswered) {
  auto flow = startFlow();
  // The blocklist holds `blocked.example`, and names below it are blocked too, so neither query
  // needs the gate to open.
  const auto first = makeQuery("a.blocked.example", 1);
  const auto second = makeQuery("b.blocked.example", 2);
  ASSERT_TRUE(flow->deliver(concat({framed(first), framed(second)})));
  ASSERT_TRUE(flow->waitForWrites(2));
  EXPECT_THAT(flow->writes(), ElementsAre(nxdomain(first), nxdomain(second)));
  EXPECT_EQ(totals().first, 2);
}

TEST_F(TCPFlowSessionTest, ABlockedQueryNamesTheApplicationBehindTheConnection) {
  auto socket = platform::FakeClientApplications::loopbackClient(40003);
  socket.transport = platform::ClientSocket::Transport::tcp;
  applications->setOwner(socket, "/usr/bin/kdig");
  auto flow = startFlow();
  // The flow has already started here, so the log line can name the application only if the socket
  // is looked up after that.
  flow->setClientSocket(socket);
  const auto query = makeQuery("a.blocked.example", 1);
  ASSERT_TRUE(flow->deliver(framed(query)));
  ASSERT_TRUE(flow->waitForWrites(1));
  // The entry carries both the full path and its last component. `blockLog` first runs the
  // dispatch until idle, then reads the file.
  EXPECT_THAT(blockLog(), HasSubstr("|/usr/bin/kdig|kdig|a.blocked.example|53|block\n"));
}

TEST_F(TCPFlowSessionTest, RepliesQueuedBehindAWriteLeaveTogetherInOrder) {
  auto flow = startFlow();
  // With writes held, the first reply stays in progress and the other two have to queue behind it.
  flow->holdWrites();
  const auto first = makeQuery("a.blocked.example", 1);
  const auto second = makeQuery("b.blocked.example", 2);
  const auto third = makeQuery("c.blocked.example", 3);
  ASSERT_TRUE(flow->deliver(concat({framed(first), framed(second), framed(third)})));
  // Completing the first write sends all that has queued as one write, which gives two writes for
  // three replies.
  ASSERT_TRUE(flow->completeWrite());
  ASSERT_TRUE(flow->waitForWrites(2));
  EXPECT_THAT(flow->writes(),
              ElementsAre(nxdomain(first), concat({nxdomain(second), nxdomain(third)})));
  ASSERT_TRUE(flow->completeWrite());
}

TEST_F(TCPFlowSessionTest, QuerySplitAcrossReadsIsAnsweredAfterTheSecond) {
  auto flow = startFlow();
  const auto query = framed(makeQuery("blocked.example"));
  // Seven bytes are the length prefix and 5 of the 12 header bytes, so the first read ends inside
  // the DNS header.
  const auto middle = query.begin() + 7;
  ASSERT_TRUE(flow->deliver(Bytes(query.begin(), middle)));
  // The session must ask for more without having answered. Waiting for that read also makes sure
  // that the second part has a read to go to.
  ASSERT_TRUE(flow->waitForPendingRead());
  EXPECT_TRUE(flow->writes().empty());
  ASSERT_TRUE(flow->deliver(Bytes(middle, query.end())));
  ASSERT_TRUE(flow->waitForWrites(1));
}

TEST_F(TCPFlowSessionTest, ForwardedReplyIsReframedThenTheFlowClosesAfterTheClientDid) {
  auto flow = startFlow();
  const auto first = makeQuery("one.example", 1);
  const auto second = makeQuery("two.example", 2);
  ASSERT_TRUE(flow->deliver(concat({framed(first), framed(second)})));
  ASSERT_EQ(upstreamQueries(), 2);
  // The client has finished sending but two replies are outstanding, so the session must keep the
  // flow open until both are written.
  ASSERT_TRUE(flow->endOfData());
  EXPECT_TRUE(flow->closes().empty());
  openGate();
  ASSERT_TRUE(flow->waitForCloses(2));
  // Replies are written as they come from upstream, whose order need not be that of the queries,
  // hence the unordered match.
  EXPECT_THAT(flow->writes(), ::testing::UnorderedElementsAre(framed(defaultAnswer(first)),
                                                              framed(defaultAnswer(second))));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

TEST_F(TCPFlowSessionTest, ClientClosingWithNothingOutstandingClosesAtOnce) {
  auto flow = startFlow();
  ASSERT_TRUE(flow->endOfData());
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_FALSE(flow->hasPendingRead());
}

TEST_F(TCPFlowSessionTest, WriteFailureDropsQueuedRepliesAndClosesOnce) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  flow->holdWrites();
  // The session is created directly to get a weak pointer to it. The inner scope drops the test's
  // own reference, so expiry shows whether anything else still holds it.
  std::weak_ptr<TCPFlowSession> session;
  {
    auto started = TCPFlowSession::create(provider, flow);
    started->start();
    session = started;
  }
  // Puts three replies in three states: the first being written, the second queued behind it, the
  // third still waiting upstream.
  ASSERT_TRUE(flow->deliver(
      concat({framed(makeQuery("a.blocked.example", 1)), framed(makeQuery("b.blocked.example", 2)),
              framed(makeQuery("forwarded.example", 3))})));
  ASSERT_EQ(upstreamQueries(), 1);
  ASSERT_TRUE(flow->completeWrite(FlowError{"broken pipe"}));
  // The write error goes to the log, while the flow itself is closed without it.
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  // Ends the read that still holds the session, which leaves the forwarded query as its last
  // holder.
  ASSERT_TRUE(flow->endOfData());
  // The forwarded reply arrives after the close; once it is handled nothing holds the session.
  EXPECT_FALSE(session.expired());
  openGate();
  EXPECT_TRUE(session.expired());
  // Neither the queued reply nor the late forwarded one is written after the failure, and the late
  // one must not close the flow again: 2 closes are one per side.
  EXPECT_EQ(flow->writes().size(), 1u);
  EXPECT_EQ(flow->closes().size(), 2u);
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp write failed: ")));
}

TEST_F(TCPFlowSessionTest, OpenFailureClosesBothSidesWithTheErrorAndReadsNothing) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  flow->setOpenResult(FlowError{"refused"});
  // The provider still accepts the flow, so the failure shows in the closes and not in this
  // result.
  ASSERT_TRUE(provider->handleNewFlow(flow));
  const auto closes = flow->closes();
  ASSERT_EQ(closes.size(), 2u);
  // An open failure is passed on to both sides, unlike read and write errors, which are logged and
  // leave the closes without an error.
  EXPECT_EQ(closes[0].error->localizedDescription, "refused");
  EXPECT_EQ(closes[1].error->localizedDescription, "refused");
  EXPECT_EQ(flow->readCount(), 0);
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp flow open failed: ")));
}

TEST_F(TCPFlowSessionTest, FrameTooShortForAHeaderClosesTheFlowAndGoesNowhere) {
  // The frames hold 0, 1 and 11 bytes of message, the last one byte short of the 12-byte DNS
  // header. With their prefixes the sizes traced are 2, 3 and 13.
  for (const Bytes& frame : {Bytes{0x00, 0x00}, Bytes{0x00, 0x01, 0x12}, framed(Bytes(11, 0x01))}) {
    SCOPED_TRACE(frame.size());
    auto flow = startFlow();
    // A whole query behind it is not read either: the stream is not DNS.
    ASSERT_TRUE(flow->deliver(concat({frame, framed(makeQuery("blocked.example"))})));
    EXPECT_TRUE(testing::closedCleanly(flow->closes()));
    EXPECT_TRUE(flow->writes().empty());
    EXPECT_FALSE(flow->hasPendingRead());
  }
  EXPECT_EQ(upstreamQueries(), 0);
  // A malformed frame does not count as a query in either total.
  EXPECT_EQ(totals(), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(TCPFlowSessionTest, ClosesOnlyAfterTheWriteInProgressCompletes) {
  auto flow = startFlow();
  flow->holdWrites();
  ASSERT_TRUE(flow->deliver(framed(makeQuery("blocked.example"))));
  ASSERT_TRUE(flow->waitForWrites(1));
  // The client is done and no query is outstanding, but the reply is still being written; closing
  // now would cut it off.
  ASSERT_TRUE(flow->endOfData());
  EXPECT_TRUE(flow->closes().empty());
  ASSERT_TRUE(flow->completeWrite());
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

TEST_F(TCPFlowSessionTest, ReadErrorIsLoggedAndTheFlowClosesWithoutIt) {
  auto flow = startFlow();
  // A read that brings an error and no data ends the session like an end of data, apart from the
  // log record.
  ASSERT_TRUE(flow->deliver(std::nullopt, FlowError{"reset"}));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp flow read error: ")));
}

// Small bounds, so that a test reaches each of them with a few queries.
class TCPFlowLimitsTest : public TCPFlowSessionTest {
 protected:
  // The limits have to be set in the constructor: SetUp, which runs after it, passes them to the
  // provider, and later changes to these fields would not reach it.
  TCPFlowLimitsTest() {
    tcpLimits = {
        .maxInFlight = 2, .maxInFlightTotal = 3, .maxPendingWriteBytes = 100, .idleTimeout = 10s};
    // Longer than the flows' idle time-out, which a query in flight must not trip.
    perServerTimeout = 30s;
  }

  // Bypasses the provider's flow handling so that a test can look at the session's state. The
  // result may be dropped, as a pending read keeps the session alive.
  std::shared_ptr<TCPFlowSession> startSession(const std::shared_ptr<FakeStreamFlow>& flow) {
    auto session = TCPFlowSession::create(provider, flow);
    session->start();
    return session;
  }

  // The messages written so far, out of their frames, by ID.
  static std::map<std::uint16_t, Bytes> replies(const FakeStreamFlow& flow) {
    // One write may carry several frames, so all writes go through a single reassembler rather
    // than being parsed one by one.
    DNSTCP::Reassembler reassembler;
    for (const auto& write : flow.writes()) reassembler.append(write);
    std::map<std::uint16_t, Bytes> byID;
    while (auto message = reassembler.nextMessage()) {
      // The ID is the first two bytes, high byte first: 0x01 0x02 gives 258. Two replies with the
      // same ID would leave the later one.
      byID[static_cast<std::uint16_t>((*message)[0] << 8 | (*message)[1])] = *message;
    }
    return byID;
  }
  // Unframed, unlike `nxdomain`, so that it can also be compared with messages taken out of their
  // frames.
  static Bytes servfail(const Bytes& query) {
    return *DNSMessage::makeResponse(query, DNSProxyProvider::kServFail, false);
  }
};

TEST_F(TCPFlowLimitsTest, ReadingPausesAtTheFlowsBoundAndGoesOnAsQueriesFinish) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  const auto session = startSession(flow);
  std::vector<Bytes> queries;
  for (std::uint16_t id = 1; id <= 3; ++id) {
    queries.push_back(makeQuery("q" + std::to_string(id) + ".example", id));
  }
  ASSERT_TRUE(flow->deliver(concat({framed(queries[0]), framed(queries[1]), framed(queries[2])})));
  // Two queries fill the flow's bound of 2. The third has been received but is held back, and no
  // further read is requested meanwhile.
  EXPECT_EQ(session->stateForTesting().inFlight, 2);
  EXPECT_TRUE(session->stateForTesting().paused);
  EXPECT_FALSE(flow->hasPendingRead());

  openGate();
  // Replies free places, the held query goes upstream, and then reading resumes. The end of data
  // can be delivered only to such a read.
  ASSERT_TRUE(flow->waitForPendingRead());
  ASSERT_TRUE(flow->endOfData());
  ASSERT_TRUE(flow->waitForCloses(2));
  EXPECT_EQ(upstreamQueries(), 3);
  const auto got = replies(*flow);
  ASSERT_EQ(got.size(), 3u);
  // `query[1]` is the low byte of the ID, which is the whole ID here because the IDs run from 1 to
  // 3.
  for (const auto& query : queries) EXPECT_EQ(got.at(query[1]), defaultAnswer(query));
}

TEST_F(TCPFlowLimitsTest, BeyondTheBoundOfAllFlowsAQueryGetsSERVFAILAtOnceAndPlacesComeBack) {
  auto first = track(std::make_shared<FakeStreamFlow>());
  auto second = track(std::make_shared<FakeStreamFlow>());
  startSession(first);
  startSession(second);
  const auto q1 = makeQuery("one.example", 1), q2 = makeQuery("two.example", 2);
  const auto q3 = makeQuery("three.example", 3), q4 = makeQuery("four.example", 4);
  ASSERT_TRUE(first->deliver(concat({framed(q1), framed(q2)})));
  ASSERT_TRUE(second->deliver(concat({framed(q3), framed(q4)})));
  // q1, q2 and q3 take the 3 places shared by all flows. q4 is refused although its own flow has
  // just one query in flight, and the reply comes while the gate is still closed.
  EXPECT_THAT(second->writes(), ElementsAre(framed(servfail(q4))));

  openGate();
  for (const auto& flow : {first, second}) {
    ASSERT_TRUE(flow->endOfData());
    ASSERT_TRUE(flow->waitForCloses(2));
  }
  // q4 never went upstream, so 3 queries were sent and not 4.
  EXPECT_EQ(upstreamQueries(), 3);
  EXPECT_EQ(replies(*second).at(3), defaultAnswer(q3));
  // Every place was given back: three more go upstream.
  auto third = track(std::make_shared<FakeStreamFlow>());
  auto fourth = track(std::make_shared<FakeStreamFlow>());
  startSession(third);
  startSession(fourth);
  ASSERT_TRUE(third->deliver(concat({framed(q1), framed(q2)})));
  ASSERT_TRUE(fourth->deliver(framed(q3)));
  // The gate stayed open from before, so running the dispatch is enough to bring these replies.
  settle();
  for (const auto& flow : {third, fourth}) {
    ASSERT_TRUE(flow->endOfData());
    ASSERT_TRUE(flow->waitForCloses(2));
  }
  EXPECT_EQ(upstreamQueries(), 6);
}

TEST_F(TCPFlowLimitsTest, RepliesPilingUpForAClientThatDoesNotReadDropTheFlow) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  flow->holdWrites();
  const auto session = startSession(flow);
  // Framed NXDOMAIN replies of 37 bytes: the first is being written, the third does not fit.
  for (std::uint16_t id = 1; id <= 2; ++id) {
    ASSERT_TRUE(flow->deliver(framed(makeQuery("a.blocked.example", id))));
    EXPECT_TRUE(flow->closes().empty()) << id;
  }
  // The write in progress counts towards the bound of 100 bytes: two replies make 74, a third
  // would make 111. The flow is then dropped rather than paused.
  ASSERT_TRUE(flow->deliver(framed(makeQuery("a.blocked.example", 3))));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_FALSE(flow->hasPendingRead());
  EXPECT_EQ(flow->writes().size(), 1u);
  // The write that was in progress at the close completes late, and the queued second reply must
  // not follow it.
  ASSERT_TRUE(flow->completeWrite());
  EXPECT_EQ(flow->writes().size(), 1u);
}

TEST_F(TCPFlowLimitsTest, AFlowThatMakesNoProgressClosesOneTimeOutAfterItsLast) {
  struct Case {
    const char* what;
    // Delivered 5 s after the start.
    std::optional<Bytes> at5s;
    // False holds the writes, so that the reply never completes.
    bool clientReads;
    std::chrono::seconds closesAt;
  };
  // The second case delivers 9 of its bytes, the prefix and 7 of the header, which do not postpone
  // the time-out. The whole query at 5 s does: 5 s plus 10 s idle gives 15 s.
  const auto query = framed(makeQuery("a.blocked.example"));
  const std::vector<Case> cases = {
      {"idle from the start", std::nullopt, true, 10s},
      {"half a frame is no progress", Bytes(query.begin(), query.begin() + 9), true, 10s},
      {"a whole query is", query, true, 15s},
      {"a reply the client leaves unread ends it all the same", query, false, 15s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto flow = track(std::make_shared<FakeStreamFlow>());
    if (!c.clientReads) flow->holdWrites();
    // The virtual clock runs on from case to case, so the times are measured from this point and
    // not from zero.
    const auto start = dispatch->clock()->uptime();
    startSession(flow);
    dispatch->advance(5s);
    if (c.at5s) {
      ASSERT_TRUE(flow->deliver(*c.at5s));
    }
    // Advances to one nanosecond before the expected close, so that the next step pins the
    // time-out exactly: for a close at 10 s this adds 5 s less 1 ns.
    dispatch->advance(start + c.closesAt - dispatch->clock()->uptime() - 1ns);
    EXPECT_TRUE(flow->closes().empty());
    dispatch->advance(1ns);
    EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  }
}

TEST_F(TCPFlowLimitsTest, AQueryInFlightIsNotIdlenessButItsReplyStartsTheCountAgain) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  const auto session = startSession(flow);
  ASSERT_TRUE(flow->deliver(framed(makeQuery("slow.example"))));
  // 25 s is well past the idle limit of 10 s but within the 30 s the upstream server has, so the
  // query is still in flight.
  dispatch->advance(25s);
  EXPECT_TRUE(flow->closes().empty());
  openGate();
  // The query counts as finished once its reply was written.
  EXPECT_EQ(session->stateForTesting().inFlight, 0);
  ASSERT_EQ(flow->writes().size(), 1u);
  // The count starts from the reply written at 25 s, so the flow closes at 35 s and not at once
  // for the time already passed.
  dispatch->advance(10s - 1ns);
  EXPECT_TRUE(flow->closes().empty());
  dispatch->advance(1ns);
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

}  // namespace
}  // namespace velto::namesieve
