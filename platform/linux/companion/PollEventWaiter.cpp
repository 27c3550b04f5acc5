/*
 * Merges notifications from other threads, signals and terminal input into one event per `wait`.
 * `notify` queues a name under the lock, then writes to the eventfd to end a poll in progress.
 * `wait` takes a queued name first; only without one does it poll, then look at signals, the
 * eventfd and input in that order.
 */
#include "platform/linux/companion/PollEventWaiter.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace velto::platform {

PollEventWaiter::PollEventWaiter(bool watchInput) : watchInput_(watchInput) {
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  sigset_t mask;
  sigemptyset(&mask);
  for (int number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaddset(&mask, number);
  ::pthread_sigmask(SIG_BLOCK, &mask, &previousMask_);
  signals_ = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
}

PollEventWaiter::~PollEventWaiter() {
  if (wake_ >= 0) ::close(wake_);
  if (signals_ >= 0) ::close(signals_);
  ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void PollEventWaiter::notify(const std::string& name) {
  {
    std::lock_guard guard(lock_);
    if (std::find(pending_.begin(), pending_.end(), name) != pending_.end()) return;
    pending_.push_back(name);
  }
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
}

EventWaiter::Event PollEventWaiter::wait(std::chrono::milliseconds limit) {
  auto takePending = [&]() -> std::optional<Event> {
    std::lock_guard guard(lock_);
    if (pending_.empty()) return std::nullopt;
    Event event{Event::Kind::notification, pending_.front()};
    pending_.erase(pending_.begin());
    return event;
  };
  // One read of the eventfd clears the count of several notifications: after "a" and "b", the call
  // that reads it returns "a", and the next finds "b" here without polling.
  if (auto event = takePending()) return *event;
  pollfd fds[3] = {{wake_, POLLIN, 0}, {signals_, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  int ready = ::poll(fds, watchInput_ ? 3 : 2, static_cast<int>(limit.count()));
  // Zero is a timeout, negative a failed or interrupted poll; both give the default Event.
  if (ready <= 0) return {};
  if (fds[1].revents & POLLIN) {
    signalfd_siginfo info{};
    if (::read(signals_, &info, sizeof info) == sizeof info) {
      return {info.ssi_signo == SIGWINCH ? Event::Kind::resize : Event::Kind::stop, {}};
    }
  }
  if (fds[0].revents & POLLIN) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(wake_, &count, sizeof count);
    if (auto event = takePending()) return *event;
  }
  if (watchInput_ && (fds[2].revents & (POLLIN | POLLHUP))) {
    // A closed terminal is the end of the session.
    if (fds[2].revents & POLLHUP && !(fds[2].revents & POLLIN)) return {Event::Kind::stop, {}};
    return {Event::Kind::input, {}};
  }
  // Also reached before the limit when an earlier call took a name without polling: the count left
  // in the eventfd ends this poll with nothing queued.
  return {};
}

}  // namespace velto::platform
