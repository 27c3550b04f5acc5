#include "flowsieve/rules/IPBlocklistMirror.h"

#include "platform/Files.h"
#include "shared/Text.h"

namespace velto::flowsieve {

std::shared_ptr<IPBlocklistMirror> IPBlocklistMirror::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, std::filesystem::path directory) {
  auto mirror = std::shared_ptr<IPBlocklistMirror>(
      new IPBlocklistMirror(dispatch, std::move(registry), std::move(directory)));
  mirror->fileMirror_.start(mirror, &IPBlocklistMirror::reload);
  return mirror;
}

IPBlocklistMirror::IPBlocklistMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                                     std::shared_ptr<shared::NotificationRegistry> registry,
                                     std::filesystem::path directory)
    : directory_(std::move(directory)),
      fileMirror_(dispatch, std::move(registry), std::string(kQueueLabel),
                  std::string(kNotificationName)) {}

std::vector<std::string> IPBlocklistMirror::lines(std::string_view text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) continue;
    if (i > start) result.emplace_back(text.substr(start, i - start));
    start = i + 1;
  }
  if (start < text.size()) result.emplace_back(text.substr(start));
  return result;
}

void IPBlocklistMirror::reload() {
  auto bytes = platform::files::readFile(directory_ / kFileName);
  if (!bytes || !shared::isValidUtf8(*bytes)) {
    compiled_.set(IPMatcher::Compiled::empty);
    return;
  }
  compiled_.set(IPMatcher::compile(lines(*bytes)));
}

}  // namespace velto::flowsieve
