#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

Bytes framed(const Bytes& message) { return *DNSTCP::frame(message); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

class TCPFlowSessionTest : public testing::ProxyFixture {
 protected:
  std::shared_ptr<FakeStreamFlow> startFlow() {
    auto flow = track(std::make_shared<FakeStreamFlow>());
    EXPECT_TRUE(provider->handleNewFlow(flow));
    return flow;
  }
  static Bytes nxdomain(const Bytes& query) {
    return framed(*DNSMessage::makeResponse(query, DNSProxyProvider::kNXDomain, true));
  }
};

TEST_F(TCPFlowSessionTest, SeveralQueriesInOneReadAreAllAnswered) {
  auto flow = startFlow();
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
  flow->setClientSocket(socket);
  const auto query = makeQuery("a.blocked.example", 1);
  ASSERT_TRUE(flow->deliver(framed(query)));
  ASSERT_TRUE(flow->waitForWrites(1));
  EXPECT_THAT(blockLog(), HasSubstr("|/usr/bin/kdig|kdig|a.blocked.example|53|block\n"));
}

TEST_F(TCPFlowSessionTest, RepliesQueuedBehindAWriteLeaveTogetherInOrder) {
  auto flow = startFlow();
  flow->holdWrites();
  const auto first = makeQuery("a.blocked.example", 1);
  const auto second = makeQuery("b.blocked.example", 2);
  const auto third = makeQuery("c.blocked.example", 3);
  ASSERT_TRUE(flow->deliver(concat({framed(first), framed(second), framed(third)})));
  ASSERT_TRUE(flow->completeWrite());
  ASSERT_TRUE(flow->waitForWrites(2));
  EXPECT_THAT(flow->writes(),
              ElementsAre(nxdomain(first), concat({nxdomain(second), nxdomain(third)})));
  ASSERT_TRUE(flow->completeWrite());
}

TEST_F(TCPFlowSessionTest, QuerySplitAcrossReadsIsAnsweredAfterTheSecond) {
  auto flow = startFlow();
  const auto query = framed(makeQuery("blocked.example"));
  const auto middle = query.begin() + 7;
  ASSERT_TRUE(flow->deliver(Bytes(query.begin(), middle)));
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
  ASSERT_TRUE(upstream.waitForQueries(1));
  ASSERT_TRUE(flow->endOfData());
  EXPECT_TRUE(flow->closes().empty());
  gate.open();
  ASSERT_TRUE(flow->waitForCloses(2));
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
  std::weak_ptr<TCPFlowSession> session;
  {
    auto started = TCPFlowSession::create(provider, flow);
    started->start();
    session = started;
  }
  ASSERT_TRUE(flow->deliver(
      concat({framed(makeQuery("a.blocked.example", 1)), framed(makeQuery("b.blocked.example", 2)),
              framed(makeQuery("forwarded.example", 3))})));
  ASSERT_TRUE(upstream.waitForQueries(1));
  ASSERT_TRUE(flow->completeWrite(FlowError{"broken pipe"}));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  ASSERT_TRUE(flow->endOfData());
  // The forwarded reply arrives after the close; once it is handled nothing holds the session.
  gate.open();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!session.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(session.expired());
  EXPECT_EQ(flow->writes().size(), 1u);
  EXPECT_EQ(flow->closes().size(), 2u);
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp write failed: ")));
}

TEST_F(TCPFlowSessionTest, OpenFailureClosesBothSidesWithTheErrorAndReadsNothing) {
  auto flow = track(std::make_shared<FakeStreamFlow>());
  flow->setOpenResult(FlowError{"refused"});
  ASSERT_TRUE(provider->handleNewFlow(flow));
  const auto closes = flow->closes();
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].error->localizedDescription, "refused");
  EXPECT_EQ(closes[1].error->localizedDescription, "refused");
  EXPECT_EQ(flow->readCount(), 0);
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp flow open failed: ")));
}

TEST_F(TCPFlowSessionTest, EmptyFrameIsForwardedAndWithoutAnAnswerNothingIsWritten) {
  auto flow = startFlow();
  ASSERT_TRUE(flow->deliver(Bytes{0x00, 0x00}));
  ASSERT_TRUE(upstream.waitForQueries(1));
  ASSERT_TRUE(flow->endOfData());
  ASSERT_TRUE(flow->waitForCloses(2));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_TRUE(flow->writes().empty());
}

TEST_F(TCPFlowSessionTest, ClosesOnlyAfterTheWriteInProgressCompletes) {
  auto flow = startFlow();
  flow->holdWrites();
  ASSERT_TRUE(flow->deliver(framed(makeQuery("blocked.example"))));
  ASSERT_TRUE(flow->waitForWrites(1));
  ASSERT_TRUE(flow->endOfData());
  EXPECT_TRUE(flow->closes().empty());
  ASSERT_TRUE(flow->completeWrite());
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
}

TEST_F(TCPFlowSessionTest, ReadErrorIsLoggedAndTheFlowClosesWithoutIt) {
  auto flow = startFlow();
  ASSERT_TRUE(flow->deliver(std::nullopt, FlowError{"reset"}));
  EXPECT_TRUE(testing::closedCleanly(flow->closes()));
  EXPECT_THAT(logs.errors("proxy"), ElementsAre(HasSubstr("tcp flow read error: ")));
}

}  // namespace
}  // namespace velto::namesieve
