#pragma once

#include <chrono>
#include <string>

namespace velto::platform {

// What a long-running command of the companion waits for, one event at a time, on its own
// thread: a notification, input on the terminal, a changed terminal size, a request to stop
// (SIGINT, SIGTERM, SIGHUP), or the end of the wait.
class EventWaiter {
 public:
  struct Event {
    enum class Kind { timeout, notification, input, resize, stop };
    Kind kind = Kind::timeout;
    std::string name;  // of a notification
  };

  virtual ~EventWaiter() = default;

  // The next event, or a timeout after `limit`. Notifications that arrived since the last wait
  // come first, one per call, each name once however often it was posted (a notification means
  // "look again", never a count), so a flood of posts costs one look.
  virtual Event wait(std::chrono::milliseconds limit) = 0;

  // Hands a notification to the waiting thread. Safe from any thread (the notification center's
  // delivery thread calls it).
  virtual void notify(const std::string& name) = 0;
};

}  // namespace velto::platform
