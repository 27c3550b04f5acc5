/*
 * Runs a reload once on the caller's thread, then again on a serial queue as notifications arrive.
 * A shared atomic flag merges notifications that come in while a reload is waiting. The lock
 * covers only the started state and the observer token, and is released around the reload and the
 * registry calls.
 */
#include "shared/FileMirror.h"

#include <utility>

namespace velto::shared {

FileMirror::FileMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                       std::shared_ptr<NotificationRegistry> registry, std::string queueLabel,
                       std::string notificationName)
    : registry_(std::move(registry)),
      notificationName_(std::move(notificationName)),
      reloadQueue_(dispatch->makeSerialQueue(std::move(queueLabel))),
      reloadPending_(std::make_shared<std::atomic<bool>>(false)) {}

FileMirror::~FileMirror() { stop(); }

void FileMirror::startWith(std::weak_ptr<const void> owner, platform::Task reload) {
  {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
  }
  reload();
  // Held weakly, so the registered handler does not keep the queue alive.
  std::weak_ptr<platform::Queue> queue = reloadQueue_;
  auto token =
      registry_->observe(notificationName_, [owner, queue, reload, pending = reloadPending_] {
        // The first notification finds the flag false and queues a reload; later ones find it true
        // and return.
        if (owner.expired() || pending->exchange(true)) return;
        auto reloadQueue = queue.lock();
        if (!reloadQueue) return;
        // The flag drops before the file is read, so a notification that comes in while the reload
        // runs queues the one that reads its version.
        reloadQueue->async([pending, reload] {
          pending->store(false);
          reload();
        });
      });
  {
    std::lock_guard guard(lock_);
    // Unless a stop came in meanwhile.
    if (started_ && !observerToken_) {
      observerToken_ = token;
      return;
    }
  }
  registry_->removeObserver(notificationName_, token);
}

void FileMirror::stop() {
  std::optional<platform::Uuid> token;
  {
    std::lock_guard guard(lock_);
    started_ = false;
    // Taking the token under the lock lets only one of several concurrent stops remove it.
    token = std::exchange(observerToken_, std::nullopt);
  }
  if (token) registry_->removeObserver(notificationName_, *token);
}

bool FileMirror::isStarted() const {
  std::lock_guard guard(lock_);
  return started_;
}

}  // namespace velto::shared
