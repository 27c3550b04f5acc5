#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/GuardedValue.h"
#include "flowsieve/rules/IPMatcher.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/system/Files.h"
#include "shared/FileMirror.h"
#include "shared/NotificationRegistry.h"

namespace velto::flowsieve {

// The user's IP blocklist ("ip-blocklist.txt") in memory, compiled. Loaded when created and
// again on every "blocklistUpdated" notification, on its own serial queue.
//
//   No file:                         an empty list.
//   Unreadable, or not UTF-8:        the previous list stays (empty at start), and the log says
//                                    why, as for the host blocklist: a half-written or mangled
//                                    file must not switch the blocklist off.
class IPBlocklistMirror : public std::enable_shared_from_this<IPBlocklistMirror> {
 public:
  static constexpr std::string_view kFileName = "ip-blocklist.txt";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.ipBlockReload";
  static constexpr std::string_view kNotificationName = "com.tunmo.Velto.blocklistUpdated";

  // Reads the file in `directory` on the calling thread, then observes the notification. `changed`,
  // when given, runs after every reload, once the new contents are in force.
  static std::shared_ptr<IPBlocklistMirror> create(
      const std::shared_ptr<platform::Dispatch>& dispatch,
      std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
      std::function<void()> changed = nullptr);

  IPBlocklistMirror(const IPBlocklistMirror&) = delete;
  IPBlocklistMirror& operator=(const IPBlocklistMirror&) = delete;

  // The list in force: an immutable value, so a caller matches against it outside any lock.
  std::shared_ptr<const IPMatcher::Compiled> compiled() const { return compiled_.get(); }

  // Re-reads and compiles the file and replaces the list. Runs on the reload queue (or in create).
  void reload();

  // The file's entries: split at every line feed or CR LF pair (an editor's line end either
  // way), empty lines dropped. A carriage return anywhere else stays part of its entry.
  static std::vector<std::string> lines(std::string_view text);

 private:
  IPBlocklistMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                    std::shared_ptr<shared::NotificationRegistry> registry,
                    platform::files::Directory directory);

  const platform::files::Directory directory_;
  const platform::Logger log_;
  base::GuardedValue<IPMatcher::Compiled> compiled_;
  shared::FileMirror fileMirror_;
};

}  // namespace velto::flowsieve
