/*
 * Sends real TCP and UDP traffic through the installed filter chain into a NetfilterQueue and
 * checks what the client and server sockets see for each verdict. A packet waits in the kernel's
 * queue until the queue reads it and shows its flow to ScriptedProvider, which answers by
 * destination port. A paused flow stays held until a test calls resumeFlow or stops the queue. The
 * fixture installs the chain before it opens the queue, and takes down queue, chain and namespaces
 * in that order. Tests follow progress through waitForFlows and the kernel's counts, not through
 * fixed sleeps.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>

#include "platform/linux/filter/FilterChain.h"
#include "platform/linux/filter/NetfilterQueue.h"
#include "tests/platform/netfilter/NetworkNamespaces.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using testing::Connect;
using testing::NetworkNamespaces;
using State = Connect::State;

// Bounds waits for things that should happen, so a passing test does not spend it.
constexpr auto kDeadline = 5s;
// Well under the first SYN retransmission (1 s): a refusal this fast came from the chain.
constexpr auto kPromptly = 500ms;

// Answers by destination port and keeps every flow it was shown.
class ScriptedProvider final : public FilterDataProviderBase {
 public:
  ScriptedProvider(std::weak_ptr<FlowResumer> resumer,
                   std::map<std::uint16_t, NewFlowVerdict> script)
      : FilterDataProviderBase(std::move(resumer)), script_(std::move(script)) {}

  void startFilter(std::function<void()> completion) override { completion(); }
  void stopFilter(std::function<void()> completion) override { completion(); }

  NewFlowVerdict handleNewFlow(const FlowRef& flow) override {
    auto* socket = flow->socketFlow();
    auto port = std::get<HostPortEndpoint>(*socket->remoteFlowEndpoint).port;
    {
      std::lock_guard lock(lock_);
      flows_.push_back(flow);
    }
    // Notified after the lock is released, so a woken waiter does not run straight into it.
    changed_.notify_all();
    auto found = script_.find(port);
    // Ports without an entry in the script are allowed.
    return found == script_.end() ? NewFlowVerdict::allow : found->second;
  }

  // The flows seen so far once there are at least `count`; fewer when the deadline passes first.
  std::vector<FlowRef> waitForFlows(std::size_t count) {
    std::unique_lock lock(lock_);
    // A count of 0 is satisfied at once, which makes waitForFlows(0) a snapshot. Counts run from
    // the creation of the provider, not from the last call.
    changed_.wait_for(lock, kDeadline, [&] { return flows_.size() >= count; });
    return flows_;
  }

 private:
  // Const, so handleNewFlow can read it without the lock.
  const std::map<std::uint16_t, NewFlowVerdict> script_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<FlowRef> flows_;
};

constexpr std::uint16_t kAllowPort = 7001, kDropPort = 7002, kPausePort = 7003;
constexpr std::uint16_t kQueueNumber = 7;

// The kernel's counts for a queue of this thread's namespace.
struct KernelQueue {
  unsigned waiting = 0;  // queued and without a verdict yet, read or not
  unsigned dropped = 0;  // refused because the queue was full
};

std::optional<KernelQueue> kernelQueue(std::uint16_t number) {
  // A network namespace belongs to a thread. /proc/self would show the main thread's, which may be
  // another one.
  std::ifstream table("/proc/thread-self/net/netfilter/nfnetlink_queue");
  unsigned queue = 0, portId = 0, copyMode = 0, copyRange = 0;
  KernelQueue counts;
  // Reads the first six columns of a row. When the row is for another queue, the rest of its line
  // is skipped so that the next read starts on a queue number. A file that cannot be opened ends
  // the loop at once, like a queue that is not listed.
  while (table >> queue >> portId >> counts.waiting >> copyMode >> copyRange >> counts.dropped) {
    if (queue == number) return counts;
    table.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

// Waits for the kernel's counts of the queue to satisfy `done`.
template <class Done>
bool waitForKernelQueue(std::uint16_t number, Done done) {
  auto deadline = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    auto counts = kernelQueue(number);
    // A queue missing from the table counts as not there yet, so the wait goes on until the
    // deadline.
    if (counts && done(*counts)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

class NetfilterQueueTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    namespaces_ = std::make_unique<NetworkNamespaces>();
    ASSERT_TRUE(namespaces_->ready());
    ASSERT_EQ(chain_.install(), FilterChain::Result::ok);

    ASSERT_NO_FATAL_FAILURE(reopen({.queueNumber = kQueueNumber}));
    // Nothing accepts on these sockets: the kernel completes handshakes into the backlog by
    // itself. The drop port has a listener too, so a refusal there cannot come from a closed port.
    for (auto port : {kAllowPort, kDropPort, kPausePort}) {
      listeners_.push_back(namespaces_->serverSocket(family(), SOCK_STREAM, port));
      ASSERT_GE(listeners_.back(), 0);
    }
  }

  void TearDown() override {
    // Google Test calls TearDown after a skip or a failed assertion in SetUp as well, so the queue
    // and the namespaces may still be null.
    if (queue_) queue_->stop();
    queue_.reset();
    if (namespaces_ && namespaces_->ready()) {
      EXPECT_EQ(chain_.remove(), FilterChain::Result::ok);
    }
    for (int fd : listeners_) ::close(fd);
    namespaces_.reset();
  }

  int family() const { return GetParam(); }

  // Replaces the queue (and its provider) with one of these settings, started or not.
  void reopen(NetfilterQueue::Settings settings, bool start = true) {
    // The old queue has to go first, because a queue number can be held only once at a time. The
    // provider was handed just a weak_ptr to it.
    if (queue_) queue_->stop();
    queue_.reset();
    // Stands in for the process lookup: it notes the uid it is given and returns a fixed 32-byte
    // token, so these tests need no real process identity.
    auto opened = NetfilterQueue::open(settings, [this](const QueuedPacket&, auto uid) {
      std::lock_guard lock(uidLock_);
      lastUid_ = uid;
      return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(32, 7));
    });
    // A failed assertion leaves only this function. Callers wrap reopen in ASSERT_NO_FATAL_FAILURE
    // so that they stop too.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<NetfilterQueue>>(opened));
    queue_ = std::get<std::shared_ptr<NetfilterQueue>>(opened);
    provider_ = std::make_shared<ScriptedProvider>(
        queue_, std::map<std::uint16_t, NewFlowVerdict>{{kAllowPort, NewFlowVerdict::allow},
                                                        {kDropPort, NewFlowVerdict::drop},
                                                        {kPausePort, NewFlowVerdict::pause}});
    // Without start the queue is open but unread: the kernel keeps packets for it and the provider
    // sees none.
    if (start) queue_->start(provider_);
  }

  // The chain sends packets to this number, so it must match the one passed to reopen.
  FilterChain chain_{FilterChain::Settings{.queueNumber = kQueueNumber}};
  std::unique_ptr<NetworkNamespaces> namespaces_;
  std::shared_ptr<NetfilterQueue> queue_;
  std::shared_ptr<ScriptedProvider> provider_;
  std::vector<int> listeners_;
  std::mutex uidLock_;
  std::optional<std::uint32_t> lastUid_;
};

TEST_P(NetfilterQueueTest, AllowedConnectionConnectsAndLaterPacketsBypassTheQueue) {
  Connect connect(family(), kAllowPort);
  ASSERT_EQ(connect.wait(kDeadline), State::connected);
  ASSERT_EQ(::send(connect.fd(), "hello", 5, MSG_NOSIGNAL), 5);

  auto flows = provider_->waitForFlows(1);
  ASSERT_EQ(flows.size(), 1u);
  auto* socket = flows[0]->socketFlow();
  // 6 is the IP protocol number of TCP; the UDP test below expects 17.
  EXPECT_EQ(socket->socketProtocol, 6);
  const auto& endpoint = std::get<HostPortEndpoint>(*socket->remoteFlowEndpoint);
  EXPECT_EQ(endpoint.port, kAllowPort);
  std::string expected =
      family() == AF_INET ? NetworkNamespaces::kServerIPv4 : NetworkNamespaces::kServerIPv6;
  std::string address = family() == AF_INET ? addressText(std::get<IPv4Address>(endpoint.host))
                                            : addressText(std::get<IPv6Address>(endpoint.host));
  EXPECT_EQ(address, expected);
  EXPECT_EQ(socket->sourceAppAuditToken->size(), 32u);
  {
    std::lock_guard lock(uidLock_);
    // The connecting socket belongs to this process, so the uid reported is its own.
    EXPECT_EQ(lastUid_, std::optional<std::uint32_t>(::geteuid()));
  }

  // A second connection is a new flow; the first one's data never was.
  Connect second(family(), kAllowPort);
  ASSERT_EQ(second.wait(kDeadline), State::connected);
  // Exactly two: had the "hello" segment come through the queue as a flow, there would be a third.
  EXPECT_EQ(provider_->waitForFlows(2).size(), 2u);
  EXPECT_EQ(queue_->heldCountForTesting(), 0u);
}

TEST_P(NetfilterQueueTest, DroppedConnectionIsRefusedAtOnce) {
  auto started = std::chrono::steady_clock::now();
  Connect connect(family(), kDropPort);
  EXPECT_EQ(connect.wait(kDeadline), State::refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kPromptly);
}

TEST_P(NetfilterQueueTest, PausedConnectionWaitsForItsVerdict) {
  for (auto [verdict, outcome] : {std::pair{NewFlowVerdict::allow, State::connected},
                                  std::pair{NewFlowVerdict::drop, State::refused}}) {
    SCOPED_TRACE(verdictName(verdict));
    // The provider lives through both rounds, so the second starts with one flow already seen and
    // waits for two.
    std::size_t seen = provider_->waitForFlows(0).size();
    Connect connect(family(), kPausePort);
    auto flows = provider_->waitForFlows(seen + 1);
    ASSERT_EQ(flows.size(), seen + 1);
    // A zero timeout only looks at the current state: the SYN is held, so there is neither a
    // connection nor a refusal.
    EXPECT_EQ(connect.wait(0ms), State::pending);
    EXPECT_EQ(queue_->heldCountForTesting(), 1u);

    // The verdict comes from a thread other than the test's. Joining it means resumeFlow has
    // returned before the outcome is checked.
    std::thread([&] { provider_->resumeFlow(flows.back(), verdict); }).join();
    EXPECT_EQ(connect.wait(kDeadline), outcome);
    EXPECT_EQ(queue_->heldCountForTesting(), 0u);
    // A second verdict for the same flow is ignored.
    provider_->resumeFlow(flows.back(), NewFlowVerdict::drop);
  }
}

// The provider keeps its paused flows at stop: the queue lets them through by itself.
TEST_P(NetfilterQueueTest, StopReleasesHeldPacketsWithAllow) {
  Connect connect(family(), kPausePort);
  ASSERT_EQ(provider_->waitForFlows(1).size(), 1u);
  EXPECT_EQ(connect.wait(0ms), State::pending);
  // No verdict was ever given for this flow, so only the stop can let the connection through.
  queue_->stop();
  EXPECT_EQ(connect.wait(kDeadline), State::connected);
}

// Whatever the provider did at its own stop, the queue lets every datagram the kernel keeps for it
// through: one the provider holds, and one nobody has read yet.
TEST_P(NetfilterQueueTest, StopDeliversEveryWaitingDatagram) {
  for (bool read : {true, false}) {
    SCOPED_TRACE(read ? "held by the provider" : "not read yet");
    // The second round opens the queue without starting it, so the datagram stays in the kernel.
    ASSERT_NO_FATAL_FAILURE(reopen({.queueNumber = kQueueNumber}, read));
    int server = namespaces_->serverSocket(family(), SOCK_DGRAM, kPausePort);
    ASSERT_GE(server, 0);
    Connect client(family(), kPausePort, SOCK_DGRAM);
    ASSERT_EQ(::send(client.fd(), "ping", 4, 0), 4);
    // The kernel counts a packet as waiting until it has a verdict, so this is 1 in both rounds.
    // Only the provider's flows and the held count tell them apart: 1 when read, 0 when not.
    ASSERT_TRUE(waitForKernelQueue(kQueueNumber, [](auto counts) { return counts.waiting == 1; }));
    EXPECT_EQ(provider_->waitForFlows(read ? 1 : 0).size(), read ? 1u : 0u);
    EXPECT_EQ(queue_->heldCountForTesting(), read ? 1u : 0u);
    pollfd readable{server, POLLIN, 0};
    // Nothing has reached the server yet, so a datagram that arrives after the stop was released
    // by it.
    EXPECT_EQ(::poll(&readable, 1, 0), 0);

    queue_->stop();
    EXPECT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())),
              1);
    char buffer[8];
    EXPECT_EQ(::recv(server, buffer, sizeof buffer, MSG_DONTWAIT), 4);
    ::close(server);
  }
}

TEST_P(NetfilterQueueTest, AFullQueueDropsNewConnectionsInsteadOfLettingThemThrough) {
  constexpr std::uint32_t kLength = 2;
  ASSERT_NO_FATAL_FAILURE(reopen({.queueNumber = kQueueNumber, .maxQueueLength = kLength}));
  std::vector<std::unique_ptr<Connect>> connects;
  // With a length of 2 this opens 4 connections: 2 fill the queue and the other 2 find it full.
  for (std::uint32_t i = 0; i < 2 * kLength; ++i)
    connects.push_back(std::make_unique<Connect>(family(), kPausePort));
  ASSERT_EQ(provider_->waitForFlows(kLength).size(), kLength);
  ASSERT_TRUE(waitForKernelQueue(kQueueNumber, [&](auto counts) {
    // Dropped can pass 2, since a client sends its SYN again when no answer comes.
    return counts.waiting == kLength && counts.dropped >= kLength;
  }));
  // A SYN dropped by a full queue gets no answer, so those clients look just like the held ones:
  // still pending, neither connected nor refused.
  for (const auto& connect : connects) EXPECT_EQ(connect->wait(0ms), State::pending);
  EXPECT_EQ(queue_->heldCountForTesting(), kLength);
}

TEST_P(NetfilterQueueTest, UDPDatagramsFollowTheirVerdicts) {
  int server = namespaces_->serverSocket(family(), SOCK_DGRAM, kPausePort);
  ASSERT_GE(server, 0);
  Connect client(family(), kPausePort, SOCK_DGRAM);
  ASSERT_EQ(::send(client.fd(), "ping", 4, 0), 4);
  auto flows = provider_->waitForFlows(1);
  ASSERT_EQ(flows.size(), 1u);
  EXPECT_EQ(flows[0]->socketFlow()->socketProtocol, 17);

  pollfd readable{server, POLLIN, 0};
  // The datagram is held, so the server has nothing to read until the verdict below.
  EXPECT_EQ(::poll(&readable, 1, 0), 0);
  provider_->resumeFlow(flows[0], NewFlowVerdict::allow);
  ASSERT_EQ(::poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())),
            1);
  char buffer[8];
  EXPECT_EQ(::recv(server, buffer, sizeof buffer, 0), 4);
  ::close(server);
}

TEST_P(NetfilterQueueTest, DeniedUDPDatagramIsAnsweredUnreachable) {
  Connect client(family(), kDropPort, SOCK_DGRAM);
  ASSERT_EQ(::send(client.fd(), "ping", 4, 0), 4);
  // A connected UDP socket receives the unreachable answer as a pending error. Poll reports errors
  // even when only POLLIN was asked for, and recv then hands the error over as ECONNREFUSED.
  pollfd errored{client.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&errored, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  char buffer[8];
  EXPECT_EQ(::recv(client.fd(), buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_P(NetfilterQueueTest, ASecondQueueOnTheSameNumberIsRefused) {
  // The fixture's queue still holds the number. Opening fails, so the null callback is never
  // needed.
  auto second = NetfilterQueue::open({.queueNumber = kQueueNumber}, nullptr);
  ASSERT_TRUE(std::holds_alternative<NetfilterQueue::OpenError>(second));
  EXPECT_EQ(std::get<NetfilterQueue::OpenError>(second), NetfilterQueue::OpenError::queueTaken);
}

// Runs each test once per address family, which family() returns, and names the runs IPv4 and IPv6
// in place of numbers.
INSTANTIATE_TEST_SUITE_P(Families, NetfilterQueueTest, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

}  // namespace
}  // namespace velto::platform
