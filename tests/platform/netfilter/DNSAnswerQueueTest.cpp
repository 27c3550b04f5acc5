#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>

#include "platform/linux/filter/DNSAnswerQueue.h"
#include "platform/linux/filter/FilterChain.h"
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

// The receiver lookup, held shut until the test opens it; it notes the packets it was given and
// finds the client while its socket is open.
class Gate {
 public:
  std::optional<ProcessToken> pass(const QueuedPacket& sent) {
    std::unique_lock lock(lock_);
    sent_.push_back(sent);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return socketOpen_ ? std::optional(kClient) : std::nullopt;
  }
  void closeSocket() {
    std::lock_guard lock(lock_);
    socketOpen_ = false;
  }
  void open() {
    std::lock_guard lock(lock_);
    open_ = true;
    changed_.notify_all();
  }
  // What it was given, once that is `count` packets or the deadline has passed.
  std::vector<QueuedPacket> waitForSent(std::size_t count) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, kDeadline, [&] { return sent_.size() >= count; });
    return sent_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool open_ = false;
  bool socketOpen_ = true;
  std::vector<QueuedPacket> sent_;
};

class DNSAnswerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    ASSERT_EQ(chain_.install(), FilterChain::Result::ok);
    auto opened =
        DNSAnswerQueue::open({.queueNumber = kAnswerQueueNumber, .attributionWait = 50ms},
                             [this](const QueuedPacket& sent, auto) { return gate_.pass(sent); });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DNSAnswerQueue>>(opened));
    queue_ = std::move(std::get<std::unique_ptr<DNSAnswerQueue>>(opened));
    queue_->start();

    // A resolver on loopback port 53 and a client of it.
    server_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    client_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in serverAddress = loopback(53);
    clientAddress_ = loopback(0);
    ASSERT_EQ(::bind(server_, reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress),
              0);
    ASSERT_EQ(::bind(client_, reinterpret_cast<sockaddr*>(&clientAddress_), sizeof clientAddress_),
              0);
    socklen_t length = sizeof clientAddress_;
    ::getsockname(client_, reinterpret_cast<sockaddr*>(&clientAddress_), &length);
    flow_.protocol = QueuedPacket::kTCP;
    flow_.destination = {10, 213, 0, 2};
    flow_.destinationPort = 443;
  }

  void TearDown() override {
    gate_.open();
    if (queue_) queue_->stop();
    if (server_ >= 0) ::close(server_);
    if (client_ >= 0) ::close(client_);
    if (namespaces_ && namespaces_->ready()) {
      EXPECT_EQ(chain_.remove(), FilterChain::Result::ok);
    }
  }

  void answerClient() {
    auto answer = alphaAnswer();
    ASSERT_EQ(::sendto(server_, answer.data(), answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&clientAddress_), sizeof clientAddress_),
              static_cast<ssize_t>(answer.size()));
  }

  FilterChain chain_{{.queueNumber = kQueueNumber, .answerQueueNumber = kAnswerQueueNumber}};
  std::unique_ptr<NetworkNamespaces> namespaces_;
  Gate gate_;
  std::unique_ptr<DNSAnswerQueue> queue_;
  int server_ = -1, client_ = -1;
  sockaddr_in clientAddress_{};
  QueuedPacket flow_;
};

TEST_F(DNSAnswerQueueTest, AnAnswerPassesAtOnceAndANewFlowWaitsForItsAttribution) {
  answerClient();
  // Delivered while its receiver is still being looked up.
  pollfd readable{client_, POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(kDeadline / 1ms)), 1);
  std::uint8_t received[512];
  EXPECT_EQ(::recv(client_, received, sizeof received, 0),
            static_cast<ssize_t>(alphaAnswer().size()));
  // Looked up as the socket that would answer back: the client's port to port 53.
  auto reply = gate_.waitForSent(1);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply[0].sourcePort, ntohs(clientAddress_.sin_port));
  EXPECT_EQ(reply[0].destinationPort, 53);

  // While the attribution is stuck, a flow waits its bounded time and goes on without a name.
  EXPECT_EQ(queue_->hostNameFor(kClient, flow_), std::nullopt);

  auto waiting =
      std::async(std::launch::async, [&] { return queue_->hostNameFor(kClient, flow_); });
  gate_.open();
  EXPECT_EQ(waiting.get(), std::optional<std::string>("alpha.test"));
  EXPECT_EQ(queue_->hostNameFor(kClient, flow_), std::optional<std::string>("alpha.test"));
  // Another process learnt nothing from it.
  EXPECT_EQ(queue_->hostNameFor(ProcessToken{.pid = 1}, flow_), std::nullopt);
}

TEST_F(DNSAnswerQueueTest, AnAnswerFindsItsQuerierAfterTheSocketHasClosed) {
  gate_.open();
  sockaddr_in serverAddress = loopback(53);
  auto query = alphaAnswer();
  query[2] = 0x01;  // the same message as a query
  ASSERT_EQ(::sendto(client_, query.data(), query.size(), 0,
                     reinterpret_cast<sockaddr*>(&serverAddress), sizeof serverAddress),
            static_cast<ssize_t>(query.size()));
  // The query is let go once its socket has been found; then the client closes it.
  ASSERT_EQ(gate_.waitForSent(1).size(), 1u);
  pollfd asked{server_, POLLIN, 0};
  ASSERT_EQ(::poll(&asked, 1, static_cast<int>(kDeadline / 1ms)), 1);
  std::uint8_t received[512];
  EXPECT_EQ(::recv(server_, received, sizeof received, 0), static_cast<ssize_t>(query.size()));
  gate_.closeSocket();
  ::close(client_);
  client_ = -1;
  // Connected, the server hears of the closed port (ICMP) once the answer has passed the queue.
  ASSERT_EQ(::connect(server_, reinterpret_cast<sockaddr*>(&clientAddress_), sizeof clientAddress_),
            0);
  answerClient();
  pollfd refused{server_, POLLIN, 0};
  ASSERT_EQ(::poll(&refused, 1, static_cast<int>(kDeadline / 1ms)), 1);
  EXPECT_EQ(::recv(server_, received, sizeof received, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  EXPECT_EQ(queue_->hostNameFor(kClient, flow_), std::optional<std::string>("alpha.test"));
  EXPECT_EQ(queue_->hostNameFor(ProcessToken{.pid = 1}, flow_), std::nullopt);
}

}  // namespace
}  // namespace velto::platform
