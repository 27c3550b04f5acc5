/*
 * Runs TCP exchanges on real network threads against servers on loopback addresses and checks what
 * was read, how the exchange ended and on which thread. A query is framed, sent through the
 * fixture, and its reply collected by a reader that returns true once a whole message has arrived.
 * The completion then passes a snapshot of the result to the waiting test thread. The callbacks
 * point back into a reader on the test's stack, so an exchange must have ended, or the network
 * threads be gone, before that reader leaves scope.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/post.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "namesieve/dns/DNSTCP.h"
#include "namesieve/dns/UpstreamResolver.h"
#include "platform/linux/dns/NetworkThreads.h"
#include "tests/namesieve/proxy/LoopbackUpstream.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using testing::Awaited;
using testing::defaultAnswer;
using testing::LoopbackUpstream;
using testing::makeQuery;

// What an exchange read, how it ended, and on which thread.
struct Ending {
  // Raw bytes as they came, length prefix included, so tests compare them with a framed message.
  Bytes read;
  // Stays false when the exchange ends by a close, a time limit or a cancel. As those leave
  // `error` empty too, this flag is what tells them from a full reply.
  bool whole = false;
  std::optional<FlowError> error;
  std::thread::id thread;
};

// Reads one framed message: the exchange's reader and completion, which fill `ending` and then
// hand it over.
struct FramedReader {
  explicit FramedReader(std::function<void(Ending)> done) : done(std::move(done)) {}

  // The returned function captures `this`, so the object must neither move nor die while an
  // exchange can still call it.
  StreamExchanges::Reader reader() {
    return [this](std::span<const std::uint8_t> bytes) {
      std::lock_guard guard(lock);
      ending.read.insert(ending.read.end(), bytes.begin(), bytes.end());
      ++reads;
      reassembler.append(bytes);
      // Taking the message out consumes it from the reassembler, so a further call after a whole
      // message would turn this back to false. Returning true is what tells the exchange to stop
      // reading.
      ending.whole = reassembler.nextMessage().has_value();
      return ending.whole;
    };
  }
  StreamExchanges::Completion completion() {
    return [this](std::optional<FlowError> error) {
      // The result is copied under the lock and handed over after its release: `done` wakes the
      // test, which may then destroy the reader, and its mutex must not be held at that point.
      Ending copy;
      {
        std::lock_guard guard(lock);
        ending.error = std::move(error);
        ending.thread = std::this_thread::get_id();
        copy = ending;
      }
      done(std::move(copy));
    };
  }

  std::function<void(Ending)> done;
  std::mutex lock;  // guards the three fields below
  Ending ending;
  int reads = 0;
  namesieve::DNSTCP::Reassembler reassembler;
};

class TCPExchangesTest : public ::testing::Test {
 protected:
  // Frames the query and starts the exchange with both callbacks of `reader`. The framing result
  // is dereferenced unchecked, so the query must fit the two-byte length prefix, at most 65535
  // bytes.
  std::shared_ptr<ServerExchange> ask(const std::string& server, std::uint16_t port,
                                      const Bytes& query, std::chrono::nanoseconds timeout,
                                      FramedReader& reader) {
    return exchanges->exchange(server, port, *namesieve::DNSTCP::frame(query), timeout,
                               reader.reader(), reader.completion());
  }

  // Two threads, so that tests can start work on either loop and tell the two apart by thread ID.
  std::unique_ptr<NetworkThreads> network = std::make_unique<NetworkThreads>(2);
  // Held apart from `network`, so that tests can go on using it after they have destroyed the
  // threads.
  std::shared_ptr<StreamExchanges> exchanges = network->streamExchanges();
};

TEST_F(TCPExchangesTest, TheReaderGetsTheReplyAsItComesUntilItIsWhole) {
  struct Case {
    LoopbackUpstream::TCPStyle style;
    std::size_t querySize;
  };
  // A request larger than a new connection's send buffer takes at once is written in parts.
  for (const auto& c :
       {Case{LoopbackUpstream::TCPStyle::whole, 0}, Case{LoopbackUpstream::TCPStyle::byteByByte, 0},
        Case{LoopbackUpstream::TCPStyle::whole, 60000}}) {
    LoopbackUpstream server("127.0.0.1", 0, defaultAnswer, c.style);
    auto query = makeQuery("a.example");
    // `querySize` is padding added to the query, not its total size. 60000 zero bytes make it
    // large while the sum still fits the length prefix.
    query.resize(query.size() + c.querySize);
    Awaited<Ending> ending;
    FramedReader reader(ending.callback());
    ask("127.0.0.1", server.port(), query, 10s, reader);
    ASSERT_TRUE(ending.wait());
    EXPECT_TRUE(ending.value().whole);
    EXPECT_EQ(ending.value().read, *namesieve::DNSTCP::frame(defaultAnswer(query)));
    EXPECT_FALSE(ending.value().error);
    EXPECT_EQ(ending.calls(), 1);
    EXPECT_EQ(server.queries(), 1);
  }
}

TEST_F(TCPExchangesTest, EndsWithoutAnErrorWhenTheServerClosesFirstOrNobodyListens) {
  // The later cases reuse this server's port on addresses where it does not listen, so the
  // connection itself fails there.
  LoopbackUpstream half("127.0.0.1", 0, defaultAnswer, LoopbackUpstream::TCPStyle::halfThenClose);
  const auto query = makeQuery("b.example");
  const auto framedReply = *namesieve::DNSTCP::frame(defaultAnswer(query));
  struct Case {
    const char* server;
    Bytes read;
  };
  // No server listens on 127.0.0.2; "not an address" is none.
  for (const auto& c :
       {Case{"127.0.0.1", Bytes(framedReply.begin(), framedReply.begin() + framedReply.size() / 2)},
        Case{"127.0.0.2", {}}, Case{"not an address", {}}}) {
    SCOPED_TRACE(c.server);
    Awaited<Ending> ending;
    FramedReader reader(ending.callback());
    ask(c.server, half.port(), query, 60s, reader);
    ASSERT_TRUE(ending.wait());
    EXPECT_FALSE(ending.value().whole);
    EXPECT_EQ(ending.value().read, c.read);
    EXPECT_FALSE(ending.value().error);
  }
}

TEST_F(TCPExchangesTest, TheTimeLimitEndsTheExchangeOfASilentServer) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  Awaited<Ending> shorter;
  Awaited<Ending> longer;
  FramedReader shortReader(shorter.callback());
  FramedReader longReader(longer.callback());
  // Taken before either exchange starts, so the time measured below cannot come out shorter than
  // the limit itself.
  const auto started = std::chrono::steady_clock::now();
  // The longer exchange starts first: the 200 ms limit must run out by its own clock and not wait
  // behind the 60 s one.
  ask("127.0.0.1", silent.port(), makeQuery("c.example"), 60s, longReader);
  ask("127.0.0.1", silent.port(), makeQuery("c.example"), 200ms, shortReader);
  ASSERT_TRUE(shorter.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_FALSE(shorter.value().whole);
  EXPECT_FALSE(shorter.value().error);
  // Both queries reached the server, so the longer exchange is really open, and not merely
  // unstarted, when its completion count is checked.
  EXPECT_TRUE(silent.waitForQueries(2));
  EXPECT_EQ(longer.calls(), 0);
  // The longer exchange is still open: the threads end it, silently, before its reader goes.
  network.reset();
}

TEST_F(TCPExchangesTest, StartedOnANetworkThreadItStaysThereAndCancelEndsIt) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  for (std::size_t loop = 0; loop < 2; ++loop) {
    Awaited<Ending> ending;
    FramedReader reader(ending.callback());
    std::thread::id loopThread;
    std::shared_ptr<ServerExchange> exchange;
    Awaited<bool> started;
    // The loop's thread writes `loopThread` and `exchange`, and `callback(true)` comes last, so
    // both are set before the test thread, woken by it, reads them.
    asio::post(network->context(loop), [&, callback = started.callback()] {
      loopThread = std::this_thread::get_id();
      exchange = ask("127.0.0.1", silent.port(), makeQuery("d.example"), 60s, reader);
      callback(true);
    });
    ASSERT_TRUE(started.wait());
    // One server serves both rounds and its count goes on: 1 query after the first round, 2 after
    // the second.
    ASSERT_TRUE(silent.waitForQueries(static_cast<int>(loop) + 1));
    exchange->cancel();
    ASSERT_TRUE(ending.wait());
    EXPECT_EQ(ending.value().thread, loopThread);
    EXPECT_FALSE(ending.value().error);
    // Cancelling an exchange that has ended must not run its completion a second time.
    exchange->cancel();
    EXPECT_EQ(ending.calls(), 1);
  }
}

TEST_F(TCPExchangesTest, OpenExchangesEndSilentlyWithTheThreadsAndLaterOnesFailAtOnce) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  Awaited<Ending> open;
  FramedReader openReader(open.callback());
  ask("127.0.0.1", silent.port(), makeQuery("e.example"), 60s, openReader);
  ASSERT_TRUE(silent.waitForQueries(1));
  network.reset();
  // Destroying the threads drops the open exchange without calling its completion, so callers must
  // not count on a completion after that.
  EXPECT_EQ(open.calls(), 0);
  Awaited<Ending> later;
  FramedReader laterReader(later.callback());
  auto exchange = ask("127.0.0.1", silent.port(), makeQuery("e.example"), 60s, laterReader);
  // No wait is needed: without threads the completion runs inside `exchange` itself, on the
  // calling thread. A caller must therefore be ready for it before the call returns.
  EXPECT_EQ(later.calls(), 1);
  EXPECT_EQ(later.value().thread, std::this_thread::get_id());
  exchange->cancel();
  EXPECT_EQ(silent.queries(), 1);
}

// The resolver on the network threads: a query read on a thread is forwarded and answered there,
// also when its first server fails and the next is tried from that one's completion.
TEST_F(TCPExchangesTest, WithTheResolverAQueryIsForwardedAndAnsweredOnTheThreadThatAsked) {
  LoopbackUpstream answering("127.0.0.2", 0);
  auto resolver = namesieve::UpstreamResolver::create(
      network->datagramExchanges(), exchanges, {.perServerTimeout = 10s, .port = answering.port()});
  for (bool tcp : {false, true}) {
    for (std::size_t loop = 0; loop < 2; ++loop) {
      using Seen = std::pair<std::thread::id, std::optional<Bytes>>;
      Awaited<Seen> result;
      std::thread::id loopThread;
      asio::post(network->context(loop), [&, callback = result.callback()] {
        loopThread = std::this_thread::get_id();
        // Copies `callback` because the posted handler has returned, and its captures are gone, by
        // the time the reply comes.
        auto completion = [callback](std::optional<Bytes> reply) {
          callback(Seen{std::this_thread::get_id(), std::move(reply)});
        };
        const std::vector<std::string> servers{"127.0.0.3", "127.0.0.2"};
        if (tcp) {
          resolver->resolveTCP(makeQuery("f.example"), servers, completion);
        } else {
          resolver->resolve(makeQuery("f.example"), servers, completion);
        }
      });
      ASSERT_TRUE(result.wait());
      EXPECT_EQ(result.value().first, loopThread);
      EXPECT_EQ(result.value().second, defaultAnswer(makeQuery("f.example")));
    }
  }
  // Two transports on two loops make 4 queries, so none was sent twice to the server that answers.
  EXPECT_EQ(answering.queries(), 4);
}

}  // namespace
}  // namespace velto::platform
