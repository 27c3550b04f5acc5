#include "platform/linux/core/ServiceWatchdog.h"

#include <atomic>

namespace velto::platform {

// The probes of the current tick, shared with the loops that run them.
struct ServiceWatchdog::Round {
  std::vector<Loop> loops;
  Task ping;
  std::atomic<std::size_t> outstanding{0};
  std::atomic<bool> stopped{false};

  void finish() {
    if (!stopped.load()) ping();
  }
};

ServiceWatchdog::ServiceWatchdog(Dispatch& dispatch, std::chrono::microseconds interval,
                                 std::vector<Loop> loops, Task ping)
    : round_(std::make_shared<Round>()),
      queue_(dispatch.makeSerialQueue("com.tunmo.velto.service.watchdog")) {
  round_->loops = std::move(loops);
  round_->ping = std::move(ping);
  auto half = std::chrono::duration_cast<std::chrono::nanoseconds>(interval) / 2;
  timer_ = queue_->scheduleTimer(half, half, [weak = std::weak_ptr(round_)] {
    auto round = weak.lock();
    // The last round still waits for a loop: nothing goes out, nothing more piles up.
    if (!round || round->outstanding.load() != 0) return;
    if (round->loops.empty()) return round->finish();
    round->outstanding = round->loops.size();
    for (const auto& loop : round->loops) {
      loop([weak] {
        auto round = weak.lock();
        if (round && round->outstanding.fetch_sub(1) == 1) round->finish();
      });
    }
  });
}

ServiceWatchdog::~ServiceWatchdog() {
  timer_->cancel();
  round_->stopped = true;
}

}  // namespace velto::platform
