#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/GuardedValue.h"
#include "flowsieve/rules/CompiledRules.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Dispatch.h"
#include "platform/system/Files.h"
#include "shared/FileMirror.h"
#include "shared/NotificationRegistry.h"

namespace velto::flowsieve {

// The user's per-application rules ("rules.json") in memory, compiled, answering for each new
// flow of an identified application. Loaded when created and again on every "rulesUpdated"
// notification, on its own serial queue.
//
//   No file:                     no rules.
//   Unreadable or undecodable:   the previous rules stay in force.
class RulesMirror : public std::enable_shared_from_this<RulesMirror> {
 public:
  static constexpr std::string_view kFileName = "rules.json";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.rulesReload";
  static constexpr std::string_view kNotificationName = "com.tunmo.Velto.rulesUpdated";

  // Reads the file in `directory` on the calling thread, then observes the notification. `changed`,
  // when given, runs after every reload, once the new contents are in force.
  static std::shared_ptr<RulesMirror> create(const std::shared_ptr<platform::Dispatch>& dispatch,
                                             std::shared_ptr<shared::NotificationRegistry> registry,
                                             platform::files::Directory directory,
                                             std::function<void()> changed = nullptr);

  RulesMirror(const RulesMirror&) = delete;
  RulesMirror& operator=(const RulesMirror&) = delete;

  // The verdict of the application's first matching destination rule, else its own verdict;
  // nothing when it has no rule. Arguments are taken as the flow gave them. Any thread.
  std::optional<RuleVerdict> evaluate(std::string_view bundleIdentifier,
                                      const std::optional<std::string>& hostName,
                                      std::string_view remoteAddress,
                                      std::uint16_t remotePort) const;

  static bool domainMatches(std::string_view hostName, const DomainSet& domains) {
    return flowsieve::domainMatches(hostName, domains);
  }

  // Re-reads the file and replaces the rules. Runs on the reload queue (or in create).
  void reload();

  // The rules in force: an immutable value, valid for as long as the caller keeps it.
  std::shared_ptr<const RuleSnapshot> snapshot() const { return snapshot_.get(); }

 private:
  RulesMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
              std::shared_ptr<shared::NotificationRegistry> registry,
              platform::files::Directory directory);

  const platform::files::Directory directory_;
  base::GuardedValue<RuleSnapshot> snapshot_;
  shared::FileMirror fileMirror_;
};

}  // namespace velto::flowsieve
