#include "flowsieve/rules/RulesMirror.h"

#include "flowsieve/rules/RuleDocuments.h"
#include "platform/system/Files.h"

namespace velto::flowsieve {

std::shared_ptr<RulesMirror> RulesMirror::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
    std::function<void()> changed) {
  auto mirror = std::shared_ptr<RulesMirror>(
      new RulesMirror(dispatch, std::move(registry), std::move(directory)));
  mirror->fileMirror_.start(mirror, &RulesMirror::reload, std::move(changed));
  return mirror;
}

RulesMirror::RulesMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                         std::shared_ptr<shared::NotificationRegistry> registry,
                         platform::files::Directory directory)
    : directory_(std::move(directory)),
      fileMirror_(dispatch, std::move(registry), std::string(kQueueLabel),
                  std::string(kNotificationName)) {}

std::optional<RuleVerdict> RulesMirror::evaluate(std::string_view bundleIdentifier,
                                                 const std::optional<std::string>& hostName,
                                                 std::string_view remoteAddress,
                                                 std::uint16_t remotePort) const {
  // The whole evaluation runs on one snapshot, which never changes: it sees one consistent rule
  // set, as if the lock were held throughout, without holding any lock while it matches.
  auto rules = snapshot_.get();
  return flowsieve::evaluate(*rules, bundleIdentifier, hostName, remoteAddress, remotePort);
}

void RulesMirror::reload() {
  if (!platform::files::exists(directory_, kFileName)) {
    // Deleting the file removes every rule.
    snapshot_.set(RuleSnapshot{});
    return;
  }
  auto bytes = platform::files::readFile(directory_, kFileName);
  if (!bytes) return;
  auto rules = decodeRules(*bytes);
  if (!rules) return;
  snapshot_.set(compileRules(*rules));
}

}  // namespace velto::flowsieve
