#pragma once

#include <memory>

#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "shared/NotificationRegistry.h"

namespace velto::testing {

// The platform services of a component test on virtual time: nothing runs until the test runs
// the queues or advances the clock, and a post reaches the process's observers at once.
// Fixtures inherit it ahead of their own members, which may then be built from these.
struct VirtualServices {
  std::shared_ptr<platform::VirtualDispatch> dispatch =
      std::make_shared<platform::VirtualDispatch>();
  std::shared_ptr<platform::FakeNotificationCenter> center =
      std::make_shared<platform::FakeNotificationCenter>();
  std::shared_ptr<shared::NotificationRegistry> registry =
      std::make_shared<shared::NotificationRegistry>(center);
};

}  // namespace velto::testing
