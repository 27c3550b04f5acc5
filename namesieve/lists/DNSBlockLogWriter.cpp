#include "namesieve/lists/DNSBlockLogWriter.h"

#include <utility>
#include <vector>

#include "shared/CappedLog.h"
#include "shared/LogLine.h"

namespace velto::namesieve {

namespace {

constexpr std::string_view kUnknown = "unknown";

// The part after the last "."; the whole identifier when there is none.
std::string_view shortName(std::string_view identifier) {
  const auto dot = identifier.rfind('.');
  return dot == std::string_view::npos ? identifier : identifier.substr(dot + 1);
}

}  // namespace

std::shared_ptr<DNSBlockLogWriter> DNSBlockLogWriter::create(
    const std::shared_ptr<platform::Dispatch>& dispatch, const std::filesystem::path& directory) {
  return std::shared_ptr<DNSBlockLogWriter>(
      new DNSBlockLogWriter(directory / kFileName, dispatch->makeSerialQueue(kQueueLabel)));
}

DNSBlockLogWriter::DNSBlockLogWriter(std::filesystem::path logURL,
                                     std::shared_ptr<platform::Queue> queue)
    : logURL_(std::move(logURL)), queue_(std::move(queue)) {}

void DNSBlockLogWriter::append(std::string name, const std::optional<std::string>& sourceApp,
                               std::chrono::system_clock::time_point time) {
  std::string app = sourceApp && !sourceApp->empty() ? *sourceApp : std::string(kUnknown);
  bool first;
  {
    std::lock_guard guard(pendingLock_);
    if (pending_.size() >= kMaxPending) return;
    first = pending_.empty();
    pending_.push_back({std::move(app), std::move(name), time});
  }
  if (!first) return;
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void DNSBlockLogWriter::drain() {
  std::vector<Pending> taken;
  {
    std::lock_guard guard(pendingLock_);
    taken.swap(pending_);
  }
  for (const auto& entry : taken) write(entry.app, entry.name, entry.time);
}

void DNSBlockLogWriter::write(const std::string& app, const std::string& name,
                              std::chrono::system_clock::time_point time) {
  const std::string key = app + "|" + name;
  if (const auto found = lastLogged_.find(key); found != lastLogged_.end()) {
    // A stored time later than this one (two calls racing to the queue) counts as throttled too.
    if (time - found->second.time < kThrottleInterval) return;
  }
  store(key, time);
  if (lastLogged_.size() > kMaxKeys) prune(time);

  const shared::LogLine line{.time = time,
                             .applicationIdentifier = app,
                             .applicationName = shortName(app),
                             .destination = name,
                             .port = 53,
                             .verdict = "block"};
  shared::CappedLog::append(logURL_, line.text(), shared::CappedLog::kDNSBlockLog);
}

void DNSBlockLogWriter::store(const std::string& key, Time time) {
  auto [entry, inserted] = lastLogged_.try_emplace(key);
  if (!inserted) byTime_.erase(entry->second.position);
  entry->second = {time, byTime_.emplace(time, key)};
}

void DNSBlockLogWriter::prune(std::chrono::system_clock::time_point time) {
  // Every key not later than a minute before `time`, then the oldest while there are too many.
  auto expired = [&] {
    return byTime_.begin()->first <= time - kThrottleInterval || lastLogged_.size() > kMaxKeys;
  };
  while (!byTime_.empty() && expired()) {
    lastLogged_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
}

}  // namespace velto::namesieve
