#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/linux/dns/NetworkThreads.h"
#include "platform/linux/dns/TCPFlowListener.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;

// Lowers this process's descriptor limit so that the next descriptor it would open is refused,
// until destroyed.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    const int lowestFree = ::dup(0);
    ::close(lowestFree);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorsExhausted() { restore(); }
  void restore() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

template <class Condition>
bool waitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(TCPFlowListenerTest, WithoutADescriptorForAConnectionAcceptingPausesThenTakesIt) {
  NetworkThreads network(1);
  std::string error;
  auto listener = TCPFlowListener::bind(network, *SocketAddress::parse("127.0.0.1:0"), error);
  ASSERT_TRUE(listener) << error;
  std::atomic<int> accepted{0};
  listener->start([&](const std::shared_ptr<Flow>&) {
    ++accepted;
    return true;
  });
  const auto address = listener->localAddress();
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  {
    DescriptorsExhausted exhausted;
    ASSERT_EQ(::connect(client, address.get(), address.length), 0);
    ASSERT_TRUE(waitUntil([&] { return listener->acceptFailuresForTesting() >= 1; }));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return listener->acceptFailuresForTesting() >= 2; }));
    // A busy loop fails again within microseconds; the pause is 100 ms, and this leaves room
    // for noticing the first failure late on a loaded machine.
    EXPECT_GE(std::chrono::steady_clock::now() - first, TCPFlowListener::kAcceptPause / 4);
    EXPECT_EQ(accepted.load(), 0);
  }
  ASSERT_TRUE(waitUntil([&] { return accepted.load() == 1; }));
  listener->stop();
  ::close(client);
}

}  // namespace
}  // namespace velto::platform
