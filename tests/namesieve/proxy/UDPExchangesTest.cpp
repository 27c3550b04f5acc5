#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <array>
#include <asio/post.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/dns/NetworkThreads.h"
#include "platform/linux/dns/RingExchanges.h"
#include "tests/namesieve/proxy/LoopbackUpstream.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using testing::Awaited;
using testing::LoopbackUpstream;

// How an exchange ended, and on which thread.
struct Ending {
  std::optional<Bytes> reply;
  std::optional<FlowError> error;
  std::thread::id thread;
};

DatagramExchanges::Completion record(std::function<void(Ending)> callback) {
  return
      [callback = std::move(callback)](std::optional<Bytes> reply, std::optional<FlowError> error) {
        callback({std::move(reply), std::move(error), std::this_thread::get_id()});
      };
}

// A UDP server that holds the first `count` queries and then answers them all at once, each with
// its own bytes reversed.
class HoldingServer {
 public:
  explicit HoldingServer(std::size_t count)
      : socket_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        holdsBursts_(::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE,
                                  &kReceiveBuffer, sizeof kReceiveBuffer) == 0),
        thread_([this, count] {
          std::vector<std::pair<Bytes, asio::ip::udp::endpoint>> held;
          std::array<std::uint8_t, 512> buffer{};
          while (held.size() < count) {
            asio::ip::udp::endpoint peer;
            std::error_code error;
            const auto n = socket_.receive_from(asio::buffer(buffer), peer, 0, error);
            if (error) return;
            held.push_back({Bytes(buffer.begin(), buffer.begin() + n), peer});
          }
          for (auto& [query, peer] : held) {
            const Bytes reply(query.rbegin(), query.rend());
            std::error_code ignored;
            socket_.send_to(asio::buffer(reply), peer, 0, ignored);
          }
        }) {}
  // Shutting the socket down wakes a receive that still waits.
  ~HoldingServer() {
    std::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    thread_.join();
  }

  std::uint16_t port() const { return socket_.local_endpoint().port(); }
  // Whether the queries of a burst all fit in the socket's receive buffer until they are read.
  bool holdsBursts() const { return holdsBursts_; }

 private:
  static constexpr int kReceiveBuffer = 8 << 20;

  asio::io_context io_;
  asio::ip::udp::socket socket_;
  const bool holdsBursts_;
  std::thread thread_;
};

// Runs `work` on `loop` and returns once it has run, so that whatever the loop had queued before
// (such as the requests that close an exchange's socket) has run too.
void runOn(
    asio::io_context& loop, std::function<void()> work = [] {}) {
  std::promise<void> done;
  asio::post(loop, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// The UDP sockets open in the calling thread's network namespace.
std::size_t udpSockets() {
  std::size_t count = 0;
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the header
    while (std::getline(file, line)) ++count;
  }
  return count;
}

// Skips a test of the ring where this kernel cannot run one.
bool lacksEngine(const std::shared_ptr<DatagramExchanges>& exchanges,
                 NetworkThreads::ExchangeIO io) {
  const bool ring = std::dynamic_pointer_cast<RingExchanges>(exchanges) != nullptr;
  if (io == NetworkThreads::ExchangeIO::syscalls) {
    EXPECT_FALSE(ring);
    return false;
  }
  return !ring;
}

std::string engineName(const ::testing::TestParamInfo<NetworkThreads::ExchangeIO>& info) {
  return info.param == NetworkThreads::ExchangeIO::ring ? "Ring" : "Syscalls";
}

const auto kEngines =
    ::testing::Values(NetworkThreads::ExchangeIO::ring, NetworkThreads::ExchangeIO::syscalls);

// Both ways of reaching the kernel keep the same promises.
class UDPExchangesTest : public ::testing::TestWithParam<NetworkThreads::ExchangeIO> {
 protected:
  void SetUp() override {
    if (lacksEngine(exchanges, GetParam()))
      GTEST_SKIP() << "this kernel offers no io_uring that opens sockets";
  }

  std::unique_ptr<NetworkThreads> network = std::make_unique<NetworkThreads>(2, GetParam());
  std::shared_ptr<DatagramExchanges> exchanges = network->datagramExchanges();
};

INSTANTIATE_TEST_SUITE_P(Kernel, UDPExchangesTest, kEngines, engineName);

TEST_P(UDPExchangesTest, ManyRepliesArrivingTogetherEachReachTheirOwnExchange) {
  // More than one wait takes at a time, and more completions than a ring's queue holds, all
  // started by one handler on one loop.
  constexpr std::size_t kCount = 1500;
  HoldingServer server(kCount);
  if (!server.holdsBursts()) GTEST_SKIP() << "needs root for a receive buffer that holds the burst";
  std::vector<Awaited<Ending>> endings(kCount);
  std::thread::id loopThread;
  asio::post(network->context(0), [&] {
    loopThread = std::this_thread::get_id();
    for (std::size_t i = 0; i < kCount; ++i) {
      exchanges->exchange("127.0.0.1", server.port(), {std::uint8_t(i), std::uint8_t(i >> 8), 7},
                          5s, record(endings[i].callback()));
    }
  });
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_TRUE(endings[i].wait()) << i;
    const auto ending = endings[i].value();
    EXPECT_EQ(ending.reply, (Bytes{7, std::uint8_t(i >> 8), std::uint8_t(i)})) << i;
    EXPECT_FALSE(ending.error);
    EXPECT_EQ(ending.thread, loopThread);
    EXPECT_EQ(endings[i].calls(), 1);
  }
}

TEST_P(UDPExchangesTest, ExchangesStartedFromCompletionsEachGetTheirOwnReply) {
  // Each exchange starts from the completion of the one before, so the socket of a new exchange is
  // opened while the last one's is still being closed.
  constexpr int kCount = 300;
  LoopbackUpstream reversing(
      "127.0.0.1", 0, [](const Bytes& query) { return Bytes(query.rbegin(), query.rend()); });
  std::vector<Ending> endings;
  Awaited<int> finished;
  std::function<void(int)> next = [&](int i) {
    if (i == kCount) return finished.callback()(i);
    exchanges->exchange("127.0.0.1", reversing.port(), {std::uint8_t(i), std::uint8_t(i >> 8), 7},
                        5s, record([&, i](Ending ending) {
                          endings.push_back(std::move(ending));
                          next(i + 1);
                        }));
  };
  asio::post(network->context(0), [&] { next(0); });
  ASSERT_TRUE(finished.wait());
  ASSERT_EQ(endings.size(), std::size_t{kCount});
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(endings[i].reply, (Bytes{7, std::uint8_t(i >> 8), std::uint8_t(i)})) << i;
  }
}

TEST_P(UDPExchangesTest, RepliesOfEverySizeComeBackWhole) {
  // The query's first two bytes say how long the reply is.
  LoopbackUpstream sized("127.0.0.1", 0, [](const Bytes& query) {
    Bytes reply((query[0] << 8) | query[1]);
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = std::uint8_t(i * 7);
    return reply;
  });
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65000}}) {
    Awaited<Ending> ending;
    exchanges->exchange("127.0.0.1", sized.port(), {std::uint8_t(size >> 8), std::uint8_t(size)},
                        5s, record(ending.callback()));
    ASSERT_TRUE(ending.wait()) << size;
    ASSERT_TRUE(ending.value().reply) << size;
    ASSERT_EQ(ending.value().reply->size(), size);
    for (std::size_t i = 0; i < size; ++i)
      ASSERT_EQ((*ending.value().reply)[i], std::uint8_t(i * 7));
  }
}

TEST_P(UDPExchangesTest, AnIPv6ServerIsAskedOverIPv6) {
  LoopbackUpstream reversing(
      "::1", 0, [](const Bytes& query) { return Bytes(query.rbegin(), query.rend()); });
  Awaited<Ending> ending;
  exchanges->exchange("::1", reversing.port(), {1, 2, 3}, 5s, record(ending.callback()));
  ASSERT_TRUE(ending.wait());
  EXPECT_EQ(ending.value().reply, (Bytes{3, 2, 1}));
  EXPECT_FALSE(ending.value().error);
}

TEST_P(UDPExchangesTest, ALoopbackServerIsAskedFromItsOwnAddress) {
  // The socket is bound before it connects; without that its source would be 127.0.0.1.
  asio::io_context io;
  asio::ip::udp::socket server(io, {asio::ip::make_address("127.0.0.2"), 0});
  std::thread answering([&] {
    std::array<std::uint8_t, 64> buffer{};
    asio::ip::udp::endpoint peer;
    std::error_code error;
    server.receive_from(asio::buffer(buffer), peer, 0, error);
    if (error) return;
    const auto seen = peer.address().to_v4().to_bytes();
    server.send_to(asio::buffer(seen), peer, 0, error);
  });
  Awaited<Ending> ending;
  exchanges->exchange("127.0.0.2", server.local_endpoint().port(), {1}, 5s,
                      record(ending.callback()));
  const bool ended = ending.wait();
  std::error_code ignored;
  server.shutdown(asio::socket_base::shutdown_both, ignored);
  answering.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ending.value().reply, (Bytes{127, 0, 0, 2}));
}

TEST_P(UDPExchangesTest, TimeLimitsEndInTheirOwnOrderWhateverOrderTheyStarted) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  Awaited<Ending> longer;
  Awaited<Ending> shorter;
  std::chrono::steady_clock::time_point started, longerEnded, shorterEnded;
  asio::post(network->context(0), [&] {
    started = std::chrono::steady_clock::now();
    auto stamp = [](auto& at, auto callback) {
      return [&at, callback](Ending ending) {
        at = std::chrono::steady_clock::now();
        callback(std::move(ending));
      };
    };
    exchanges->exchange("127.0.0.1", silent.port(), {1}, 600ms,
                        record(stamp(longerEnded, longer.callback())));
    exchanges->exchange("127.0.0.1", silent.port(), {2}, 150ms,
                        record(stamp(shorterEnded, shorter.callback())));
  });
  ASSERT_TRUE(shorter.wait());
  ASSERT_TRUE(longer.wait());
  for (auto* ending : {&shorter, &longer}) {
    EXPECT_FALSE(ending->value().reply);
    EXPECT_FALSE(ending->value().error);
  }
  EXPECT_GE(shorterEnded - started, 150ms);
  EXPECT_LT(shorterEnded - started, 600ms);
  EXPECT_GE(longerEnded - started, 600ms);
  EXPECT_EQ(silent.queries(), 2);
}

TEST_P(UDPExchangesTest, StartedElsewhereItRunsOnANetworkThreadAndCancelEndsIt) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  Awaited<Ending> ending;
  auto exchange =
      exchanges->exchange("127.0.0.1", silent.port(), {1}, 60s, record(ending.callback()));
  ASSERT_TRUE(silent.waitForQueries(1));
  exchange->cancel();
  ASSERT_TRUE(ending.wait());
  EXPECT_FALSE(ending.value().reply);
  EXPECT_FALSE(ending.value().error);
  EXPECT_NE(ending.value().thread, std::this_thread::get_id());
  exchange->cancel();
  EXPECT_EQ(ending.calls(), 1);
}

TEST_P(UDPExchangesTest, FailuresEndTheExchangeAtOnce) {
  LoopbackUpstream answering("127.0.0.1", 0);
  struct Case {
    const char* server;
    bool receiveError;
  };
  // No server on 127.0.0.2: the refusal comes back as a receive error.
  for (const Case& c : {Case{"not an address", false}, Case{"127.0.0.2", true}}) {
    Awaited<Ending> ending;
    exchanges->exchange(c.server, answering.port(), {1}, 60s, record(ending.callback()));
    ASSERT_TRUE(ending.wait()) << c.server;
    EXPECT_FALSE(ending.value().reply) << c.server;
    EXPECT_EQ(ending.value().error.has_value(), c.receiveError) << c.server;
  }
}

TEST_P(UDPExchangesTest, OpenExchangesEndSilentlyWithTheThreadsAndLaterOnesFailAtOnce) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  Awaited<Ending> open;
  exchanges->exchange("127.0.0.1", silent.port(), {1}, 60s, record(open.callback()));
  ASSERT_TRUE(silent.waitForQueries(1));
  network.reset();
  EXPECT_EQ(open.calls(), 0);
  Awaited<Ending> later;
  auto exchange =
      exchanges->exchange("127.0.0.1", silent.port(), {2}, 60s, record(later.callback()));
  EXPECT_EQ(later.calls(), 1);
  EXPECT_EQ(later.value().thread, std::this_thread::get_id());
  exchange->cancel();
  EXPECT_EQ(silent.queries(), 1);
}

// Failures before a reply can come, each made by the network of a namespace of the test's own,
// where the test can count every UDP socket: each ends its exchange at once and leaves no socket
// behind.
class ExchangeFailureTest : public ::testing::TestWithParam<NetworkThreads::ExchangeIO> {
 protected:
  void SetUp() override {
    if (!namespaces->ready()) GTEST_SKIP() << "needs root for network namespaces";
  }

  // Starts the network thread; skips the test where this kernel cannot run the engine.
  void startThread() {
    network = std::make_unique<NetworkThreads>(1, GetParam());
    exchanges = network->datagramExchanges();
    if (lacksEngine(exchanges, GetParam()))
      GTEST_SKIP() << "this kernel offers no io_uring that opens sockets";
  }

  // Starts an exchange on the network thread; returns once the call has returned there.
  std::shared_ptr<ServerExchange> startOnLoop(const std::string& server, std::uint16_t port,
                                              Bytes query, Awaited<Ending>& ending) {
    std::shared_ptr<ServerExchange> exchange;
    runOn(network->context(0), [&] {
      exchange = exchanges->exchange(server, port, query, 60s, record(ending.callback()));
    });
    return exchange;
  }

  // The kernel lets go of a socket closed through the ring a little later: true once the
  // namespace holds `count` UDP sockets, false when the deadline passed first.
  static bool waitForSockets(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (udpSockets() != count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // Before the threads, which join the namespace of the thread that starts them.
  std::unique_ptr<velto::testing::NetworkNamespaces> namespaces =
      std::make_unique<velto::testing::NetworkNamespaces>();
  std::unique_ptr<NetworkThreads> network;
  std::shared_ptr<DatagramExchanges> exchanges;
};

INSTANTIATE_TEST_SUITE_P(Kernel, ExchangeFailureTest, kEngines, engineName);

// The namespace's local ports narrowed to one, which is taken, for as long as it lives: a socket
// then finds no port to bind to.
class NoFreeLocalPort {
 public:
  NoFreeLocalPort() {
    std::ifstream(kRange) >> low_ >> high_;
    const auto port = held_.local_endpoint().port();
    std::ofstream(kRange) << port << " " << port;
  }
  ~NoFreeLocalPort() { std::ofstream(kRange) << low_ << " " << high_; }

  // Whether a socket now fails to bind.
  bool holds() {
    asio::ip::udp::socket socket(io_, asio::ip::udp::v4());
    std::error_code error;
    socket.bind({asio::ip::make_address("127.0.0.1"), 0}, error);
    return error == asio::error::address_in_use;
  }

 private:
  static constexpr const char* kRange = "/proc/sys/net/ipv4/ip_local_port_range";

  int low_ = 0;
  int high_ = 0;
  asio::io_context io_;
  asio::ip::udp::socket held_{io_, {asio::ip::udp::v4(), 0}};
};

TEST_P(ExchangeFailureTest, EveryFailingStepEndsItsExchangeAtOnceAndClosesItsSocket) {
  startThread();
  if (IsSkipped()) return;
  LoopbackUpstream answering("127.0.0.1", 0);
  struct Case {
    const char* step;
    const char* server;
    std::size_t querySize;
    bool portsTaken;
  };
  const Case cases[] = {
      // The namespace has no IPv6 route but its link's: connect fails with ENETUNREACH.
      {"connect", "2001:db8::1", 3, false},
      // IPv4 carries at most 65507 bytes in a datagram: send fails with EMSGSIZE.
      {"send", "127.0.0.1", 65508, false},
      // A loopback server's socket is bound first, and no port is free: EADDRINUSE.
      {"bind", "127.0.0.1", 3, true},
  };
  const std::size_t before = udpSockets();
  for (const Case& c : cases) {
    std::optional<NoFreeLocalPort> taken;
    if (c.portsTaken) {
      ASSERT_TRUE(taken.emplace().holds());
    }
    const std::size_t baseline = udpSockets();
    // More than once, so that a slot the failure kept would show.
    for (int round = 0; round < 3; ++round) {
      Awaited<Ending> ending;
      startOnLoop(c.server, answering.port(), Bytes(c.querySize, 1), ending);
      ASSERT_TRUE(ending.wait()) << c.step;
      EXPECT_FALSE(ending.value().reply) << c.step;
      EXPECT_FALSE(ending.value().error) << c.step;
      EXPECT_TRUE(waitForSockets(baseline)) << c.step;
    }
  }
  EXPECT_EQ(udpSockets(), before);
  EXPECT_EQ(answering.queries(), 0);
  Awaited<Ending> ending;
  startOnLoop("127.0.0.1", answering.port(), {1}, ending);
  ASSERT_TRUE(ending.wait());
  EXPECT_TRUE(ending.value().reply);
}

TEST_P(ExchangeFailureTest, OutOfDescriptorsAnExchangeFailsAtOnceAndTheOthersStillEnd) {
  LoopbackUpstream silent("127.0.0.1", 0, LoopbackUpstream::silent);
  LoopbackUpstream answering("127.0.0.1", 0);
  const std::size_t baseline = udpSockets();
  // Room for the loop and a few sockets (the ring's table of sockets is as large as the limit).
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++open;
  rlimit tight = saved;
  tight.rlim_cur = open + 24;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  startThread();
  const bool started = !IsSkipped();
  constexpr std::size_t kTries = 200;
  std::vector<Awaited<Ending>> held(kTries);
  std::vector<std::shared_ptr<ServerExchange>> handles;
  std::optional<std::size_t> failedAt;
  if (started) {
    runOn(network->context(0), [&] {
      for (std::size_t i = 0; i < kTries && !failedAt; ++i) {
        handles.push_back(exchanges->exchange("127.0.0.1", silent.port(), {std::uint8_t(i)}, 60s,
                                              record(held[i].callback())));
        if (held[i].calls() == 1) failedAt = i;
      }
    });
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  if (!started) return;
  ASSERT_TRUE(failedAt);
  EXPECT_FALSE(held[*failedAt].value().reply);
  EXPECT_TRUE(waitForSockets(baseline + *failedAt));
  for (std::size_t i = 0; i < *failedAt; ++i) {
    EXPECT_EQ(held[i].calls(), 0) << i;
    handles[i]->cancel();
    ASSERT_TRUE(held[i].wait()) << i;
  }
  EXPECT_TRUE(waitForSockets(baseline));
  Awaited<Ending> later;
  startOnLoop("127.0.0.1", answering.port(), {1}, later);
  ASSERT_TRUE(later.wait());
  EXPECT_TRUE(later.value().reply);
}

}  // namespace
}  // namespace velto::platform
