#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/GuardedValue.h"
#include "namesieve/lists/HostSet.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/system/Files.h"
#include "shared/FileMirror.h"
#include "shared/NotificationRegistry.h"

namespace velto::namesieve {

// The in-memory copy of the user's host blocklist, less the names that may never be blocked (the
// protected domains and the user's allowlist). Loaded when the proxy starts and again after each
// "com.tunmo.Velto.blocklistUpdated"; a query decision copies the current set (a pointer copy
// under a short lock) and looks the query's name up on its copy with isBlocked.
class BlocklistMirror : public std::enable_shared_from_this<BlocklistMirror> {
 public:
  static constexpr std::string_view kHostsFileName = "hosts-blocklist.txt";
  static constexpr std::string_view kAllowlistFileName = "allowlist.txt";
  static constexpr std::string_view kNotificationName = "com.tunmo.Velto.blocklistUpdated";
  static constexpr std::string_view kQueueLabel = "com.tunmo.velto.dns.blocklist";
  static constexpr std::string_view kLogSubsystem = "com.tunmo.velto.NameSieve";
  static constexpr std::string_view kLogCategory = "blocklist";

  // Registrable domains of major search, e-mail, operating-system, cloud, code-hosting,
  // encyclopedia and AI-assistant services. A blocklist line naming one of them exactly is never
  // loaded, so a careless list cannot cut the machine off from them; their subdomains listed on
  // their own lines still are.
  static constexpr std::array<std::string_view, 16> kProtectedDomains = {
      "google.com",    "bing.com",      "duckduckgo.com", "gmail.com",
      "outlook.com",   "apple.com",     "icloud.com",     "microsoft.com",
      "amazonaws.com", "azure.com",     "cloudflare.com", "github.com",
      "gitlab.com",    "wikipedia.org", "openai.com",     "anthropic.com",
  };

  // Reads nothing and registers nothing until start.
  static std::shared_ptr<BlocklistMirror> create(
      const std::shared_ptr<platform::Dispatch>& dispatch,
      std::shared_ptr<shared::NotificationRegistry> registry,
      platform::files::Directory directory = defaultDirectory());

  BlocklistMirror(const BlocklistMirror&) = delete;
  BlocklistMirror& operator=(const BlocklistMirror&) = delete;

  // Loads the lists on the calling thread, then reloads them on the reload queue after each
  // notification, one reload per delivery.
  void start();

  // Stops listening; the loaded set stays, and a reload already queued still runs.
  void stop();

  // Reads both files and replaces the set: emptied when the blocklist is missing, kept when it
  // cannot be read or is not UTF-8 (the log says why). Never overlaps itself once started.
  void reload();

  // The current set, to look names up on outside the lock.
  std::shared_ptr<const HostSet> hosts() const { return hosts_.get(); }

  // Whether `name` or one of its parents of two labels or more is in `hosts`. Touches nothing
  // else, so any thread may call it on its own copy of the set.
  static bool isBlocked(std::string_view name, const HostSet& hosts);

 private:
  BlocklistMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                  std::shared_ptr<shared::NotificationRegistry> registry,
                  platform::files::Directory directory);

  static platform::files::Directory defaultDirectory();

  base::GuardedValue<HostSet> hosts_;
  // Owns the reload queue and the observer token.
  shared::FileMirror fileMirror_;
  const platform::files::Directory directory_;
  const platform::Logger log_;
};

}  // namespace velto::namesieve
