/*
 * Keeps a compiled IP blocklist in memory and swaps it whole when its file changes. create builds
 * the mirror and hands reload to the file mirror; reload reads the file, splits it with lines and
 * passes the entries to IPMatcher::compile. Callers of compiled hold their own shared pointer, so
 * a swap does not disturb a match in progress.
 */
#include "flowsieve/rules/IPBlocklistMirror.h"

#include "shared/ListFile.h"

namespace velto::flowsieve {

std::shared_ptr<IPBlocklistMirror> IPBlocklistMirror::create(
    const std::shared_ptr<platform::Dispatch>& dispatch,
    std::shared_ptr<shared::NotificationRegistry> registry, platform::files::Directory directory,
    std::function<void()> changed) {
  auto mirror = std::shared_ptr<IPBlocklistMirror>(
      new IPBlocklistMirror(dispatch, std::move(registry), std::move(directory)));
  mirror->fileMirror_.start(mirror, &IPBlocklistMirror::reload, std::move(changed));
  return mirror;
}

IPBlocklistMirror::IPBlocklistMirror(const std::shared_ptr<platform::Dispatch>& dispatch,
                                     std::shared_ptr<shared::NotificationRegistry> registry,
                                     platform::files::Directory directory)
    : directory_(std::move(directory)),
      log_("com.tunmo.velto.FlowSieve", "ipBlocklist", dispatch->clock()),
      fileMirror_(dispatch, std::move(registry), std::string(kQueueLabel),
                  std::string(kNotificationName)) {}

// Comment lines and lines of blanks pass through here; IPMatcher::compile drops them after
// trimming.
std::vector<std::string> IPBlocklistMirror::lines(std::string_view text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    // The carriage return goes only when a line feed follows it. For example, "a\r\n\r\nb\r" gives
    // "a" and "b\r".
    if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) result.emplace_back(line);
    start = end + 1;
  }
  return result;
}

void IPBlocklistMirror::reload() {
  const auto path = directory_.path() / kFileName;
  const auto list = shared::ListFile::read(directory_, kFileName);
  switch (list.status) {
    // An absent file clears the list, while an unusable one returns without touching compiled_.
    case shared::ListFile::Status::absent:
      compiled_.set(IPMatcher::Compiled::empty);
      log_.info("no IP blocklist at {}: blocking no addresses",
                platform::publicValue(path.string()));
      return;
    case shared::ListFile::Status::unusable:
      log_.error("cannot use the IP blocklist {}: {}; keeping the previous list",
                 platform::publicValue(path.string()), platform::publicValue(list.problem));
      return;
    case shared::ListFile::Status::loaded:
      // Compilation finishes before set is called, so readers see either the old list or the
      // complete new one.
      compiled_.set(IPMatcher::compile(lines(list.body())));
      return;
  }
}

}  // namespace velto::flowsieve
