#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namesieve/dns/UpstreamResolver.h"
#include "platform/linux/dns/NetworkThreads.h"
#include "tests/namesieve/proxy/LoopbackUpstream.h"

namespace velto::namesieve {
namespace {

using namespace std::chrono_literals;
using ::testing::_;
using testing::Awaited;
using testing::Bytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopbackUpstream;
using testing::makeQuery;
using Reply = std::optional<Bytes>;

constexpr auto kTimeout = 300ms;

// Servers on 127.0.0.1 to 127.0.0.4, all on the port of the first; an address without a server
// refuses at once.
class UpstreamResolverTest : public ::testing::Test {
 protected:
  std::shared_ptr<UpstreamResolver> makeResolver(std::uint16_t port) {
    return UpstreamResolver::create(network.executor(), network.datagramExchanges(),
                                    {.perServerTimeout = kTimeout, .port = port});
  }

  platform::NetworkThreads network{2};
};

TEST_F(UpstreamResolverTest, RelaysTheFirstUDPReplyUnexaminedEvenWithAnotherID) {
  const Bytes odd{0xBE, 0xEF, 0x81, 0x80, 0x01};
  LoopbackUpstream server("127.0.0.1", 0, [&](const Bytes&) { return odd; });
  auto resolver = makeResolver(server.port());
  Awaited<Reply> result;
  resolver->resolve(makeQuery("a.example"), {"127.0.0.1"}, result.callback());
  ASSERT_TRUE(result.wait());
  EXPECT_EQ(result.value(), odd);
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
}

TEST_F(UpstreamResolverTest, SilentServerCostsItsTimeLimitThenTheNextAnswers) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  LoopbackUpstream answering("127.0.0.2", silent.port());
  auto resolver = makeResolver(silent.port());
  Awaited<Reply> result;
  const auto query = makeQuery("b.example");
  const auto start = std::chrono::steady_clock::now();
  resolver->resolve(query, {"127.0.0.1", "127.0.0.2"}, result.callback());
  ASSERT_TRUE(result.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_EQ(result.value(), testing::defaultAnswer(query));
  EXPECT_EQ(silent.queries(), 1);
  EXPECT_EQ(answering.queries(), 1);
}

TEST_F(UpstreamResolverTest, RefusingServerIsSkippedAtOnce) {
  LoopbackUpstream answering("127.0.0.2", 0);
  auto resolver = makeResolver(answering.port());
  Awaited<Reply> result;
  const auto start = std::chrono::steady_clock::now();
  resolver->resolve(makeQuery("c.example"), {"127.0.0.3", "127.0.0.2"}, result.callback());
  ASSERT_TRUE(result.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_TRUE(result.value());
}

TEST_F(UpstreamResolverTest, NothingWhenEveryServerFails) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  for (bool tcp : {false, true}) {
    auto resolver = makeResolver(silent.port());
    Awaited<Reply> result;
    const std::vector<std::string> servers{"127.0.0.1", "127.0.0.3", "not an address"};
    if (tcp) {
      resolver->resolveTCP(makeQuery("d.example"), servers, result.callback());
    } else {
      resolver->resolve(makeQuery("d.example"), servers, result.callback());
    }
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.value(), std::nullopt);
    EXPECT_EQ(result.calls(), 1);
  }
}

TEST_F(UpstreamResolverTest, EmptyListOrUnframableQueryCompletesOnTheCallersThread) {
  auto resolver = makeResolver(53);
  std::vector<std::thread::id> threads;
  auto record = [&](Reply reply) {
    EXPECT_EQ(reply, std::nullopt);
    threads.push_back(std::this_thread::get_id());
  };
  resolver->resolve(makeQuery("e.example"), {}, record);
  resolver->resolveTCP(makeQuery("e.example"), {}, record);
  resolver->resolveTCP(Bytes(65536, 0), {"127.0.0.1"}, record);
  ASSERT_EQ(threads.size(), 3u);
  for (auto id : threads) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
}

TEST_F(UpstreamResolverTest, TCPReplyInManySegmentsIsReassembledAndUnframed) {
  LoopbackUpstream server("127.0.0.1", 0, testing::defaultAnswer,
                          LoopbackUpstream::TCPStyle::byteByByte);
  auto resolver = makeResolver(server.port());
  Awaited<Reply> result;
  const auto query = makeQuery("f.example");
  resolver->resolveTCP(query, {"127.0.0.1"}, result.callback());
  ASSERT_TRUE(result.wait());
  EXPECT_EQ(result.value(), testing::defaultAnswer(query));
}

TEST_F(UpstreamResolverTest, TCPServerClosingAfterHalfAMessageCountsAsFailed) {
  LoopbackUpstream half("127.0.0.1", 0, testing::defaultAnswer,
                        LoopbackUpstream::TCPStyle::halfThenClose);
  LoopbackUpstream whole("127.0.0.2", half.port());
  auto resolver = makeResolver(half.port());
  Awaited<Reply> result;
  const auto query = makeQuery("g.example");
  const auto start = std::chrono::steady_clock::now();
  resolver->resolveTCP(query, {"127.0.0.1", "127.0.0.2"}, result.callback());
  ASSERT_TRUE(result.wait());
  EXPECT_LT(std::chrono::steady_clock::now() - start, kTimeout);
  EXPECT_EQ(result.value(), testing::defaultAnswer(query));
  EXPECT_EQ(half.queries(), 1);
}

TEST_F(UpstreamResolverTest, CancelAllEndsEveryExchangeAndTriesTheNextServer) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  LoopbackUpstream answering("127.0.0.2", silent.port());
  auto resolver = UpstreamResolver::create(network.executor(), network.datagramExchanges(),
                                           {.perServerTimeout = 60s, .port = silent.port()});
  Awaited<Reply> single;
  Awaited<Reply> listed;
  resolver->resolve(makeQuery("h.example"), {"127.0.0.1"}, single.callback());
  resolver->resolveTCP(makeQuery("h.example"), {"127.0.0.1", "127.0.0.2"}, listed.callback());
  // Both exchanges are open once the silent server has seen both queries.
  ASSERT_TRUE(silent.waitForQueries(2));
  resolver->cancelAll();
  ASSERT_TRUE(single.wait());
  ASSERT_TRUE(listed.wait());
  EXPECT_EQ(single.value(), std::nullopt);
  EXPECT_TRUE(listed.value());
  EXPECT_EQ(single.calls(), 1);
  EXPECT_EQ(listed.calls(), 1);
  EXPECT_EQ(resolver->activeCountForTesting(), 0u);
}

TEST_F(UpstreamResolverTest, BeyondTheBoundAnExchangeFailsAtOnceAndABurstIsLoggedOnce) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  std::mutex lock;  // guards lines
  std::vector<std::string> lines;
  const auto previous = platform::Logger::setSink([&](const platform::LogRecord& record) {
    std::lock_guard guard(lock);
    lines.push_back(record.message);
  });
  auto logged = [&] {
    std::lock_guard guard(lock);
    return lines;
  };
  auto resolver = UpstreamResolver::create(
      network.executor(), network.datagramExchanges(),
      {.perServerTimeout = 60s, .port = silent.port(), .maxExchangesInFlight = 2});
  Awaited<Reply> udp;
  Awaited<Reply> tcp;
  resolver->resolve(makeQuery("j.example"), {"127.0.0.1"}, udp.callback());
  resolver->resolveTCP(makeQuery("j.example"), {"127.0.0.1"}, tcp.callback());
  ASSERT_TRUE(silent.waitForQueries(2));

  // At the bound every attempt fails at once, over either transport, on the caller's thread; a
  // list goes on to its next server, which fails alike.
  std::vector<Reply> refused;
  for (int i = 0; i < 3; ++i) {
    resolver->resolve(makeQuery("k.example"), {"127.0.0.1", "127.0.0.2"},
                      [&](Reply reply) { refused.push_back(std::move(reply)); });
    resolver->resolveTCP(makeQuery("k.example"), {"127.0.0.1"},
                         [&](Reply reply) { refused.push_back(std::move(reply)); });
  }
  EXPECT_EQ(refused, std::vector<Reply>(6));
  EXPECT_EQ(resolver->refusedCountForTesting(), 9u);
  EXPECT_EQ(silent.queries(), 2);
  EXPECT_THAT(logged(), ElementsAre(HasSubstr("2 upstream exchanges open, the most allowed")));

  resolver->cancelAll();
  ASSERT_TRUE(udp.wait());
  ASSERT_TRUE(tcp.wait());
  EXPECT_THAT(logged(), ElementsAre(_, HasSubstr("9 failed at once")));
  // Room again.
  Awaited<Reply> later;
  resolver->resolve(makeQuery("l.example"), {"127.0.0.1"}, later.callback());
  EXPECT_TRUE(silent.waitForQueries(3));
  resolver->cancelAll();
  EXPECT_TRUE(later.wait());
  EXPECT_EQ(resolver->refusedCountForTesting(), 9u);
  EXPECT_EQ(logged().size(), 2u);
  platform::Logger::setSink(previous);
}

TEST_F(UpstreamResolverTest, WithSerialLoopsAQueryIsForwardedAndAnsweredOnTheThreadThatAsked) {
  LoopbackUpstream answering("127.0.0.2", 0);
  auto resolver = UpstreamResolver::create(
      network.executor(), network.datagramExchanges(),
      {.perServerTimeout = kTimeout, .port = answering.port(), .serialExecutor = [this] {
         return network.localExecutor();
       }});
  std::thread::id loopThreads[2];
  for (std::size_t loop = 0; loop < 2; ++loop) {
    using Seen = std::pair<std::thread::id, Reply>;
    Awaited<Seen> result;
    // The first server refuses, so the second is tried from the first one's completion.
    asio::post(network.context(loop), [&, callback = result.callback()] {
      loopThreads[loop] = std::this_thread::get_id();
      resolver->resolve(makeQuery("i.example"), {"127.0.0.3", "127.0.0.2"},
                        [callback](Reply reply) {
                          callback(Seen{std::this_thread::get_id(), std::move(reply)});
                        });
    });
    ASSERT_TRUE(result.wait());
    EXPECT_EQ(result.value().first, loopThreads[loop]);
    EXPECT_TRUE(result.value().second);
  }
  EXPECT_NE(loopThreads[0], loopThreads[1]);
  EXPECT_EQ(answering.queries(), 2);
}

}  // namespace
}  // namespace velto::namesieve
