/*
 * Tests the registry that stands between handlers and a notification center: handlers of one name
 * share a single registration at the center, and a post travels to the center and back to each of
 * them. With the fake center the handlers have run when post() returns, so most tests read the
 * recorded calls straight away. The last two tests use the real center over a channel directory,
 * where a delivery may come later and has to be waited for.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/FakeNotificationCenter.h"
#include "platform/linux/core/InotifyNotificationCenter.h"
#include "shared/NotificationRegistry.h"
#include "tests/support/Notifications.h"
#include "tests/support/TempDirectory.h"

namespace velto::shared {
namespace {

using platform::FakeNotificationCenter;
using ::testing::UnorderedElementsAre;

constexpr const char* kRules = "com.tunmo.Velto.rulesUpdated";
constexpr const char* kConfig = "com.tunmo.Velto.filterConfigUpdated";

class NotificationRegistryTest : public ::testing::Test {
 protected:
  // The handler writes into the fixture's own list and holds a copy of the name, so the argument
  // need not outlive the call.
  NotificationRegistry::Handler record(std::string who) {
    return [this, who] { calls.push_back(who); };
  }

  // The fixture keeps its own pointer to the center, so a test can read its counters or post to it
  // even after the registry is gone.
  std::shared_ptr<FakeNotificationCenter> center = std::make_shared<FakeNotificationCenter>();
  std::shared_ptr<NotificationRegistry> registry = std::make_shared<NotificationRegistry>(center);
  std::vector<std::string> calls;
};

TEST_F(NotificationRegistryTest, EveryHandlerOfTheNameRunsOncePerPostOnOneRegistration) {
  registry->observe(kRules, record("rules mirror"));
  registry->observe(kRules, record("second"));
  registry->observe(kConfig, record("config mirror"));

  registry->post(kRules);
  // Compares the full set of calls without regard to order, so a handler that ran twice, or the
  // config handler running at all, would fail here.
  EXPECT_THAT(calls, UnorderedElementsAre("rules mirror", "second"));
  EXPECT_EQ(center->registrationCountForTesting(kRules), 1u);
  EXPECT_EQ(center->postCountForTesting(kRules), 1u);
}

TEST_F(NotificationRegistryTest, RemovedHandlerIsNotCalledWhileOthersStillAre) {
  auto removed = registry->observe(kRules, record("removed"));
  registry->observe(kRules, record("kept"));
  registry->removeObserver(kRules, removed);

  registry->post(kRules);
  EXPECT_THAT(calls, UnorderedElementsAre("kept"));
}

TEST_F(NotificationRegistryTest, ObservingAgainAfterRemovingDoesNotRegisterAgain) {
  auto token = registry->observe(kRules, record("first"));
  registry->removeObserver(kRules, token);
  registry->post(kRules);
  EXPECT_TRUE(calls.empty());

  registry->observe(kRules, record("again"));
  registry->post(kRules);
  EXPECT_THAT(calls, UnorderedElementsAre("again"));
  // The count is one although the name was observed twice, with no handler left in between.
  EXPECT_EQ(center->registrationCountForTesting(kRules), 1u);
}

TEST_F(NotificationRegistryTest, PostOfAnUnobservedNameReachesNoHandler) {
  registry->observe(kRules, record("rules mirror"));
  registry->post(kConfig);
  EXPECT_TRUE(calls.empty());
  // The post still goes to the center, though nothing in this registry observes the name; posting
  // adds no registration either.
  EXPECT_EQ(center->postCountForTesting(kConfig), 1u);
  EXPECT_EQ(center->registrationCountForTesting(kConfig), 0u);
}

TEST_F(NotificationRegistryTest, RemovingUnknownTokensChangesNothing) {
  auto token = registry->observe(kRules, record("kept"));
  // Of the four removals only the third pairs a live token with its own name. The others are a
  // token never handed out, a token under another name, and a token already removed.
  registry->removeObserver(kRules, platform::Uuid::random());
  registry->removeObserver(kConfig, token);
  registry->removeObserver(kRules, token);
  registry->removeObserver(kRules, token);
  registry->observe(kRules, record("later"));

  registry->post(kRules);
  EXPECT_THAT(calls, UnorderedElementsAre("later"));
}

TEST_F(NotificationRegistryTest, TokensAreFreshAndRandom) {
  std::set<platform::Uuid> tokens;
  for (int i = 0; i < 100; ++i) tokens.insert(registry->observe(kRules, record("any")));
  EXPECT_EQ(tokens.size(), 100u);
  // The top four bits of byte 6 hold a UUID's version, and 4 is the random kind: a byte of 0x4F
  // gives 0x4F >> 4 = 4.
  for (const auto& token : tokens) EXPECT_EQ(token.bytes()[6] >> 4, 4) << token.toString();
}

TEST_F(NotificationRegistryTest, HandlerMayRemoveItselfDuringADelivery) {
  // Declared first and captured by reference, because the token exists only once observe() has
  // returned; a captured copy would still be the empty one.
  platform::Uuid self;
  self = registry->observe(kRules, [&] {
    calls.push_back("self-removing");
    registry->removeObserver(kRules, self);
  });
  registry->observe(kRules, record("other"));

  registry->post(kRules);
  registry->post(kRules);
  // The first post reaches both handlers and the second only "other". The removal runs inside a
  // delivery, so the registry must not hold its lock while it calls handlers.
  EXPECT_THAT(calls, UnorderedElementsAre("self-removing", "other", "other"));
}

TEST_F(NotificationRegistryTest, HandlerAddedDuringADeliveryHearsOnlyLaterOnes) {
  bool added = false;
  registry->observe(kRules, [&] {
    calls.push_back("adder");
    // std::exchange returns the old value, so only the first delivery adds a handler; the second
    // one finds the flag set.
    if (!std::exchange(added, true)) registry->observe(kRules, record("added"));
  });

  registry->post(kRules);
  // The new handler is registered by now but was not called, so a delivery keeps to the handlers
  // present when it began.
  EXPECT_THAT(calls, UnorderedElementsAre("adder"));
  registry->post(kRules);
  EXPECT_THAT(calls, UnorderedElementsAre("adder", "adder", "added"));
}

TEST_F(NotificationRegistryTest, HandlerMayPostAnotherName) {
  registry->observe(kRules, [&] {
    calls.push_back("rules");
    registry->post(kConfig);
  });
  registry->observe(kConfig, record("config"));

  registry->post(kRules);
  EXPECT_THAT(calls, UnorderedElementsAre("rules", "config"));
}

TEST_F(NotificationRegistryTest, CenterCallbackDoesNothingOnceTheRegistryIsGone) {
  registry->observe(kRules, record("gone"));
  registry.reset();
  // Posts directly at the center, whose callback for the name has outlived the registry and must
  // not touch it.
  center->post(kRules);
  EXPECT_TRUE(calls.empty());
}

// A removed handler's captures die outside the registry's lock, so they may own a component
// whose destruction removes its own registration.
TEST_F(NotificationRegistryTest, HandlerCapturesMayRemoveObserversWhenTheyDie) {
  struct Component {
    std::shared_ptr<NotificationRegistry> registry;
    platform::Uuid token;
    ~Component() { registry->removeObserver(kConfig, token); }
  };
  // The temporary is copied, not moved, because the declared destructor suppresses the move
  // constructor. It then dies here and calls removeObserver with an empty token, while nothing
  // observes that name yet.
  auto component = std::make_shared<Component>(Component{registry, {}});
  component->token = registry->observe(kConfig, record("component"));
  auto holder = registry->observe(kRules, [component] {});
  // Leaves the handler's capture as the only owner, so the removal below destroys the component
  // and re-enters removeObserver from its destructor. With the lock still held at that point, the
  // call would block on itself.
  component.reset();

  registry->removeObserver(kRules, holder);
  registry->post(kConfig);
  EXPECT_TRUE(calls.empty());
}

TEST_F(NotificationRegistryTest, ConcurrentObserversPostersAndRemoversEachHearTheirOwnPosts) {
  constexpr int kThreads = 6;
  constexpr int kPosts = 200;
  std::vector<std::future<int>> heard;
  for (int t = 0; t < kThreads; ++t) {
    heard.push_back(std::async(std::launch::async, [this, t] {
      // A name per thread makes the count exact: 200 posts are heard, and the one after the
      // removal is not. The shared name is there to make the threads observe, post and remove at
      // the same time.
      auto name = "com.tunmo.Velto.thread" + std::to_string(t);
      std::atomic<int> count{0};
      auto token = registry->observe(name, [&count] { ++count; });
      for (int i = 0; i < kPosts; ++i) {
        registry->post(name);
        auto shared = registry->observe(kRules, [] {});
        registry->post(kRules);
        registry->removeObserver(kRules, shared);
      }
      registry->removeObserver(name, token);
      registry->post(name);
      return count.load();
    }));
  }
  for (auto& count : heard) EXPECT_EQ(count.get(), kPosts);
  // One registration, although the six threads observed this name 1,200 times.
  EXPECT_EQ(center->registrationCountForTesting(kRules), 1u);
}

// The GUI posts with another process; two components of this process observe the name.
TEST(CrossProcessNotificationTest, PostFromAnotherProcessReachesEachHandlerOnce) {
  testing::TempDirectory dir;
  auto channel = dir / "notify";
  // Declared before the registry, so it is destroyed after it.
  testing::Deliveries deliveries;
  auto registry = std::make_shared<NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(channel));
  auto first = registry->observe(kRules, deliveries.handler("first"));
  registry->observe(kRules, deliveries.handler("second"));
  // Deliveries of one channel arrive in order: once the barrier, posted last, is in, every earlier
  // delivery is in too.
  const std::string barrier = "com.tunmo.Velto.test.barrier";
  registry->observe(barrier, deliveries.handler(barrier));
  // The second argument is the total number of barriers so far, not the number of new ones. A
  // failed ASSERT leaves only this lambda, so each caller wraps it in ASSERT_NO_FATAL_FAILURE to
  // stop the test as well.
  auto postAndPassBarrier = [&](const std::string& name, int barriers) {
    ASSERT_EQ(testing::runNotify({"post", name}, channel), 0);
    ASSERT_EQ(testing::runNotify({"post", barrier}, channel), 0);
    ASSERT_TRUE(deliveries.waitFor(barrier, barriers));
  };

  ASSERT_NO_FATAL_FAILURE(postAndPassBarrier(kRules, 1));
  EXPECT_EQ(deliveries.count("first"), 1);
  EXPECT_EQ(deliveries.count("second"), 1);

  registry->removeObserver(kRules, first);
  ASSERT_NO_FATAL_FAILURE(postAndPassBarrier(kRules, 2));
  EXPECT_EQ(deliveries.count("first"), 1);
  EXPECT_EQ(deliveries.count("second"), 2);

  // No handler observes this name, so only the barrier arrives and both counts stay as they were.
  ASSERT_NO_FATAL_FAILURE(postAndPassBarrier(kConfig, 3));
  EXPECT_EQ(deliveries.count("first"), 1);
  EXPECT_EQ(deliveries.count("second"), 2);
}

// The programs' registry runs on the real center of a channel directory.
TEST(RealCenterNotificationRegistryTest, HearsItsOwnPostThroughTheChannel) {
  testing::TempDirectory channel;
  auto registry = std::make_shared<NotificationRegistry>(
      std::make_shared<platform::InotifyNotificationCenter>(channel.path()));

  std::promise<void> heard;
  // The promise accepts one value and a second set_value would throw, so the test posts once.
  auto token = registry->observe(kRules, [&heard] { heard.set_value(); });
  registry->post(kRules);
  EXPECT_EQ(heard.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The handler refers to the local promise, which is destroyed before the registry, so it is
  // removed first.
  registry->removeObserver(kRules, token);
}

}  // namespace
}  // namespace velto::shared
