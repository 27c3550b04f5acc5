#pragma once

#include <chrono>
#include <memory>

namespace velto::platform {

// The two clocks the system reads. Components take theirs from the dispatch they were given, so a
// test that runs on virtual time also controls every date the component writes.
class Clock {
 public:
  virtual ~Clock() = default;

  // Monotonic time since an arbitrary fixed origin (the uptime clock); never goes backwards.
  // Deadlines of delayed work and timers are measured on it.
  virtual std::chrono::nanoseconds uptime() const = 0;

  // Wall-clock time: log stamps, file dates, statistics dates.
  virtual std::chrono::system_clock::time_point now() const = 0;
};

// The machine's own clocks (CLOCK_MONOTONIC and CLOCK_REALTIME).
std::shared_ptr<const Clock> systemClock();

}  // namespace velto::platform
