/*
 * Serves uptime from the monotonic clock and dates from the wall clock, through one stateless
 * instance built on first use and shared.
 */
#include <time.h>

#include "platform/Clock.h"

namespace velto::platform {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::nanoseconds uptime() const override {
    timespec ts{};
    // Setting the date does not move this clock, so differences between two readings stay valid.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> systemClock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace velto::platform
