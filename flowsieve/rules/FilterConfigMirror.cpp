/*
 * Keeps the filter settings in memory and replaces them as a whole on each successful reload, so a
 * failed read or decode leaves the last good settings in force.
 */
#include "flowsieve/rules/FilterConfigMirror.h"

#include "flowsieve/rules/RuleDocuments.h"
#include "platform/system/Files.h"

namespace velto::flowsieve {

std::shared_ptr<FilterConfigMirror> FilterConfigMirror::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
    std::function<void()> changed) {
  // The mirror must be owned by a shared_ptr before start receives it, so the wiring happens here
  // and not in the constructor.
  auto mirror = std::shared_ptr<FilterConfigMirror>(
      new FilterConfigMirror(dispatch, std::move(registry), std::move(directory)));
  mirror->fileMirror_.start(mirror, &FilterConfigMirror::reload, std::move(changed));
  return mirror;
}

FilterConfigMirror::FilterConfigMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                                       std::shared_ptr<shared::NotificationRegistry> registry,
                                       platform::files::Directory directory)
    : directory_(std::move(directory)),
      fileMirror_(dispatch, std::move(registry), std::string(kQueueLabel),
                  std::string(kNotificationName)) {}

void FilterConfigMirror::reload() {
  // Existence is checked first because a missing file and an unreadable one have opposite results:
  // the first resets the settings, the second keeps them.
  if (!platform::files::exists(directory_, kFileName)) {
    // Deleting the file restores the default.
    config_.set(FilterConfig{});
    return;
  }
  auto bytes = platform::files::readFile(directory_, kFileName);
  if (!bytes) return;
  auto config = decodeFilterConfig(*bytes);
  if (!config) return;
  config_.set(*config);
}

}  // namespace velto::flowsieve
