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
// dispatches the events by file name on a delivery thread of its own.
//
// The channel belongs to root and one group (mode 02770): only root and the group's members (the
// GUI's users) can create, replace or remove a name, and every name created there takes the group,
// so each member can post a name that another created. The programs running as root keep the
// channel: they create it when it is missing, mend its mode and group, and clear whatever would
// block a post (anything but a regular file the group can write). Without the group, the channel
// is root's alone (0755) until the group exists.
//
// Delivery follows inotify's rules, which suit notifications that only ask for an idempotent
// reload: identical events that are still unread may be merged into one, so several quick posts
// of one name can arrive as a single delivery; when the kernel's event queue overflows, or when
// the channel is watched again after it was removed, every observed name is delivered once,
// because any of them may have been lost.
class InotifyNotificationCenter : public NotificationCenter {
 public:
  // /run is a tmpfs on every current Linux system, emptied at boot (a notification is not state
  // worth keeping), and only root may create /run/velto: an unprivileged user cannot make the
  // channel first and own it.
  static constexpr std::string_view kDefaultChannelDirectory = "/run/velto/notify";
  static constexpr std::string_view kChannelDirectoryVariable = "VELTO_NOTIFY_DIR";
  static constexpr std::string_view kDefaultChannelGroup = "velto";
  static constexpr std::string_view kChannelGroupVariable = "VELTO_NOTIFY_GROUP";

  // The channel's keeper creates, mends and clears it; a member only uses it.
  enum class Role { member, keeper };

  // VELTO_NOTIFY_DIR when it is set and not empty, else the default.
  static std::filesystem::path channelDirectory();

  // VELTO_NOTIFY_GROUP when it is set and not empty, else "velto". A group name or a number.
  static std::string channelGroup();

  // A name is one safe file name: not empty, not "." or "..", no "/" or NUL, at most 255 bytes.
  static bool isValidName(std::string_view name);

  // Posts `name` in `channel`, creating the directory (for `group`) when it is missing. Never
  // follows a link and never opens anything but a regular file. False when the name is not valid
  // or the file could not be opened; `failure`, when given, then says why.
  static bool postTo(const std::filesystem::path& channel, std::string_view name,
                     std::string* failure = nullptr, const std::string& group = channelGroup());

  // Creates the channel when it is missing and starts watching it; a keeper also mends it and
  // clears it of names that would block a post. While the channel cannot be opened (it could not
  // be made, or it went away later and this is not its keeper, which makes it again), the center
  // watches the nearest directory above it and watches the channel again once it appears.
  explicit InotifyNotificationCenter(std::filesystem::path channel, Role role = Role::member,
                                     std::string group = channelGroup());

  // Stops the delivery thread. Safe from within a callback: the thread then finishes on its own.
  ~InotifyNotificationCenter() override;

  InotifyNotificationCenter(const InotifyNotificationCenter&) = delete;
  InotifyNotificationCenter& operator=(const InotifyNotificationCenter&) = delete;

  // An invalid name can never be posted, so its callback is never called.
  void addObserver(const std::string& name, Callback callback) override;

  // A post that fails is logged, once per name until a post of that name succeeds again. A keeper
  // clears a name that blocks its post and posts again.
  void post(const std::string& name) override;

  const std::filesystem::path& channel() const { return channel_; }

 private:
  struct State;

  const std::filesystem::path channel_;
  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace velto::platform
