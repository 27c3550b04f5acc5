/*
 * Posts notifications to PollEventWaiter from a second thread and checks that wait returns them,
 * with repeats of a name merged into one event, and times out when none is left.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/linux/companion/PollEventWaiter.h"

namespace velto::platform {
namespace {

using namespace std::chrono_literals;
using Kind = EventWaiter::Event::Kind;

TEST(PollEventWaiterTest, AFloodOfNotificationsIsOneLookPerName) {
  PollEventWaiter waiter(/*watchInput=*/false);
  std::thread poster([&] {
    for (int i = 0; i < 10000; ++i) {
      waiter.notify("com.tunmo.Velto.promptRequested");
      waiter.notify("com.tunmo.Velto.statsUpdated");
    }
  });
  // With the poster joined, all 20,000 posts are in before the first wait. A wait running beside
  // it could take a name and then see it posted again.
  poster.join();
  auto first = waiter.wait(5s);
  auto second = waiter.wait(5s);
  EXPECT_EQ(first.kind, Kind::notification);
  EXPECT_EQ(first.name, "com.tunmo.Velto.promptRequested");
  EXPECT_EQ(second.kind, Kind::notification);
  EXPECT_EQ(second.name, "com.tunmo.Velto.statsUpdated");
  // Nothing more is pending: the next wait ends by its limit.
  EXPECT_EQ(waiter.wait(10ms).kind, Kind::timeout);
}

TEST(PollEventWaiterTest, ANotificationFromAnotherThreadWakesTheWait) {
  PollEventWaiter waiter(/*watchInput=*/false);
  std::thread poster([&] { waiter.notify("com.tunmo.Velto.promptRequested"); });
  auto event = waiter.wait(10s);
  poster.join();
  EXPECT_EQ(event.kind, Kind::notification);
  EXPECT_EQ(event.name, "com.tunmo.Velto.promptRequested");
}

}  // namespace
}  // namespace velto::platform
