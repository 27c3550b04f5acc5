#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Dispatch.h"
#include "platform/Uuid.h"
#include "shared/NotificationRegistry.h"

namespace velto::shared {

// How a component keeps a shared file in memory. The component (the owner) holds a FileMirror
// and the in-memory value with its lock (see GuardedValue), and has a reload operation that reads
// and parses the whole file without the lock, then replaces the value under it in one step.
// The FileMirror owns the rest: the serial reload queue and the registration for the notification
// that announces a new version of the file.
//
//   static std::shared_ptr<RulesMirror> create(...) {
//     auto mirror = std::shared_ptr<RulesMirror>(new RulesMirror(...));
//     mirror->fileMirror_.start(mirror, &RulesMirror::reload);
//     return mirror;
//   }
//
// Nothing is posted after a reload. Destroying the FileMirror stops it.
class FileMirror {
 public:
  FileMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
             std::shared_ptr<NotificationRegistry> registry, std::string queueLabel,
             std::string notificationName);
  ~FileMirror();

  FileMirror(const FileMirror&) = delete;
  FileMirror& operator=(const FileMirror&) = delete;

  // Runs owner->reload() once on the calling thread, so the file's contents are in force before
  // the first decision, then observes the notification. A delivery submits one call of
  // owner->reload() to the reload queue unless one is already waiting there: whatever the rate of
  // notifications, at most one reload runs and one waits (it reads the newest file anyway), so a
  // flood of posts costs at most one reload more than a single post. Handler and task hold the
  // owner weakly and do nothing once it is gone. Does nothing when already started.
  // `reloaded`, when given, runs after each reload, on the same thread.
  template <class Owner>
  void start(const std::shared_ptr<Owner>& owner, void (Owner::*reload)(),
             std::function<void()> reloaded = nullptr) {
    std::weak_ptr<Owner> weak = owner;
    startWith(weak, [weak, reload, reloaded = std::move(reloaded)] {
      auto self = weak.lock();
      if (!self) return;
      (self.get()->*reload)();
      if (reloaded) reloaded();
    });
  }

  // Removes the registration; a reload already queued still runs if the owner lives. May be
  // started again.
  void stop();

  bool isStarted() const;
  const std::string& notificationName() const { return notificationName_; }
  const std::shared_ptr<platform::Queue>& reloadQueue() const { return reloadQueue_; }

 private:
  void startWith(std::weak_ptr<const void> owner, platform::Task reload);

  const std::shared_ptr<NotificationRegistry> registry_;
  const std::string notificationName_;
  const std::shared_ptr<platform::Queue> reloadQueue_;
  // True from a delivery until the reload it queued starts.
  const std::shared_ptr<std::atomic<bool>> reloadPending_;
  mutable std::mutex lock_;  // guards the two fields below
  bool started_ = false;
  std::optional<platform::Uuid> observerToken_;
};

}  // namespace velto::shared
