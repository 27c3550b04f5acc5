#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/linux/DNSAnswerQueue.h"
#include "platform/linux/FilterChain.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using testing::NetworkNamespaces;

constexpr auto kDeadline = 5s;
constexpr std::uint16_t kQueueNumber = 20, kAnswerQueueNumber = 21;
const ProcessToken kClient{.pid = 4242, .startTime = 7};

// A response naming alpha.test 10.213.0.2, with the answer's owner compressed.
std::vector<std::uint8_t> alphaAnswer() {
  return {0xab, 0xcd, 0x81, 0x80, 0,   1,   0,   1,   0, 0, 0,  0,   5, 'a',  'l',
          'p',  'h',  'a',  4,    't', 'e', 's', 't', 0, 0, 1,  0,   1, 0xc0, 12,
          0,    1,    0,    1,    0,   0,   0,   60,  0, 4, 10, 213, 0, 2};
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// The receiver lookup, held shut until the test opens it; it notes the reply it was given.
class Gate {
 public:
  std::optional<ProcessToken> pass(const QueuedPacket& reply) {
    std::unique_lock lock(lock_);
    replies_.push_back(reply);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return kClient;
  }
  void open() {
    std::lock_guard lock(lock_);
    open_ = true;
    changed_.notify_all();
  }
  std::optional<QueuedPacket> waitForReply() {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, kDeadline, [this] { return !replies_.empty(); });
    return replies_.empty() ? std::nullopt : std::optional(replies_.front());
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<QueuedPacket> replies_;
};

TEST(DNSAnswerQueueTest, AnAnswerPassesAtOnceAndANewFlowWaitsForItsAttribution) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
  NetworkNamespaces namespaces;
  ASSERT_TRUE(namespaces.ready());
  FilterChain chain({.queueNumber = kQueueNumber, .answerQueueNumber = kAnswerQueueNumber});
  ASSERT_EQ(chain.install(), FilterChain::Result::ok);

  Gate gate;
  auto opened =
      DNSAnswerQueue::open({.queueNumber = kAnswerQueueNumber, .attributionWait = 50ms},
                           [&gate](const QueuedPacket& reply, auto) { return gate.pass(reply); });
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DNSAnswerQueue>>(opened));
  auto queue = std::move(std::get<std::unique_ptr<DNSAnswerQueue>>(opened));
  queue->start();

  // A resolver on loopback port 53 and a client of it.
  int server = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in serverAddress = loopback(53), clientAddress = loopback(0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress), 0);
  ASSERT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress), 0);
  socklen_t length = sizeof clientAddress;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&clientAddress), &length);
  auto answer = alphaAnswer();
  ASSERT_EQ(::sendto(server, answer.data(), answer.size(), 0,
                     reinterpret_cast<sockaddr*>(&clientAddress), sizeof clientAddress),
            static_cast<ssize_t>(answer.size()));

  // Delivered while its receiver is still being looked up.
  pollfd readable{client, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kDeadline / 1ms)), 1);
  std::uint8_t received[512];
  EXPECT_EQ(::recv(client, received, sizeof received, 0), static_cast<ssize_t>(answer.size()));
  // Looked up as the socket that would answer back: the client's port to port 53.
  auto reply = gate.waitForReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->sourcePort, ntohs(clientAddress.sin_port));
  EXPECT_EQ(reply->destinationPort, 53);

  QueuedPacket flow;
  flow.protocol = QueuedPacket::kTCP;
  flow.destination = {10, 213, 0, 2};
  flow.destinationPort = 443;
  // While the attribution is stuck, a flow waits its bounded time and goes on without a name.
  EXPECT_EQ(queue->hostNameFor(kClient, flow), std::nullopt);

  auto waiting = std::async(std::launch::async, [&] { return queue->hostNameFor(kClient, flow); });
  gate.open();
  EXPECT_EQ(waiting.get(), std::optional<std::string>("alpha.test"));
  EXPECT_EQ(queue->hostNameFor(kClient, flow), std::optional<std::string>("alpha.test"));
  // Another process learnt nothing from it.
  EXPECT_EQ(queue->hostNameFor(ProcessToken{.pid = 1}, flow), std::nullopt);

  queue->stop();
  ::close(server);
  ::close(client);
  EXPECT_EQ(chain.remove(), FilterChain::Result::ok);
}

}  // namespace
}  // namespace velto::platform
