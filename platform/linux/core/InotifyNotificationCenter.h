#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "platform/NotificationCenter.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// The system-wide notification center without a daemon. A channel directory stands for the
// center: posting a name opens the file of that name in it for writing (creating it) and closes it
// again; every observing process holds one inotify watch on the directory for IN_CLOSE_WRITE and
// dispatches the events by file name on a delivery thread of its own. Any process that can write
// the directory can post, whatever its user, so the GUI's user reaches programs running as root.
//
// Delivery follows inotify's rules, which suit notifications that only ask for an idempotent
// reload: identical events that are still unread may be merged into one, so several quick posts
// of one name can arrive as a single delivery; when the kernel's event queue overflows, every
// observed name is delivered once, because any of them may have been lost.
class InotifyNotificationCenter : public NotificationCenter {
 public:
  // /run is a tmpfs on every current Linux system, emptied at boot (a notification is not state
  // worth keeping), and only root may create /run/velto: an unprivileged user cannot make the
  // channel first and own it, which would let them remove or replace the files of others.
  static constexpr std::string_view kDefaultChannelDirectory = "/run/velto/notify";
  static constexpr std::string_view kChannelDirectoryVariable = "VELTO_NOTIFY_DIR";

  // VELTO_NOTIFY_DIR when it is set and not empty, else the default.
  static std::filesystem::path channelDirectory();

  // A name is one safe file name: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
  static bool isValidName(std::string_view name);

  // Posts `name` in `channel`, creating the directory (mode 01777, like /tmp) when it is missing.
  // Never follows a link and never opens anything but a regular file. False when the name is not
  // valid or the file could not be opened.
  static bool postTo(const std::filesystem::path& channel, std::string_view name);

  // Creates the channel directory when it is missing and starts watching it. When that fails
  // (for example the parent is not writable), each addObserver tries again.
  explicit InotifyNotificationCenter(std::filesystem::path channel);

  // Stops the delivery thread. Safe from within a callback: the thread then finishes on its own.
  ~InotifyNotificationCenter() override;

  InotifyNotificationCenter(const InotifyNotificationCenter&) = delete;
  InotifyNotificationCenter& operator=(const InotifyNotificationCenter&) = delete;

  // An invalid name can never be posted, so its callback is never called.
  void addObserver(const std::string& name, Callback callback) override;
  void post(const std::string& name) override;

  const std::filesystem::path& channel() const { return channel_; }

 private:
  struct State;

  const std::filesystem::path channel_;
  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velto::platform
