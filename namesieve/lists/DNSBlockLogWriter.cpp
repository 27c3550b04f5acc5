#include "namesieve/lists/DNSBlockLogWriter.h"

#include <utility>
#include <vector>

#include "shared/CappedLog.h"
#include "shared/LogLine.h"
#include "shared/Text.h"

namespace velto::namesieve {

namespace {

constexpr std::string_view kUnknown = "unknown";

}  // namespace

std::shared_ptr<DNSBlockLogWriter> DNSBlockLogWriter::create(
    const std::shared_ptr<platform::Dispatch>& dispatch, platform::files::Directory directory,
    std::shared_ptr<platform::ClientApplications> applications) {
  return std::shared_ptr<DNSBlockLogWriter>(new DNSBlockLogWriter(
      std::move(directory), dispatch->makeSerialQueue(kQueueLabel), std::move(applications)));
}

DNSBlockLogWriter::DNSBlockLogWriter(platform::files::Directory directory,
                                     std::shared_ptr<platform::Queue> queue,
                                     std::shared_ptr<platform::ClientApplications> applications)
    : directory_(std::move(directory)),
      queue_(std::move(queue)),
      applications_(std::move(applications)) {}

void DNSBlockLogWriter::append(std::string name, const std::optional<std::string>& sourceApp,
                               std::chrono::system_clock::time_point time,
                               const std::optional<platform::ClientSocket>& client) {
  // Counted before the flag below is read (both in one order with the drain's flag and count):
  // a drain that ends after this sees the count and queues the next.
  if (pendingCount_.fetch_add(1) >= kMaxPending) {
    pendingCount_.fetch_sub(1);
    return;
  }
  const bool known = sourceApp && !sourceApp->empty();
  std::string app = known ? *sourceApp : std::string(kUnknown);
  auto& shard = pending_.local();
  {
    std::lock_guard guard(shard.lock);
    shard.entries.push_back({std::move(app), std::move(name), time, known ? std::nullopt : client});
  }
  // After the entry is in place: either a drain is queued or running, and it takes the entry or
  // queues the next drain when it ends, or this queues one. Appends during a drain wake nobody.
  if (!drainQueued_.exchange(true)) queueDrain();
}

void DNSBlockLogWriter::queueDrain() {
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->drain();
  });
}

void DNSBlockLogWriter::flush() {
  queue_->sync([this] { drain(); });
}

void DNSBlockLogWriter::drain() {
  std::vector<std::vector<Pending>> runs;
  std::size_t count = 0;
  pending_.forEach([&](PendingShard& shard) {
    std::vector<Pending> run;
    {
      std::lock_guard guard(shard.lock);
      run.swap(shard.entries);
    }
    count += run.size();
    if (!run.empty()) runs.push_back(std::move(run));
  });
  pendingCount_.fetch_sub(count);
  const auto taken = inCallOrder(std::move(runs), count);
  // The lines of one burst leave in one append: the same lines in the same order as one append
  // each, for one open and write of the file instead of one per line.
  std::string lines;
  for (const auto& entry : taken) accept(entry, lines);
  if (!lines.empty()) {
    shared::CappedLog::append(directory_, kFileName, lines, shared::CappedLog::kDNSBlockLog);
  }
  drainQueued_.store(false);
  if (pendingCount_.load() > 0 && !drainQueued_.exchange(true)) queueDrain();
}

std::vector<DNSBlockLogWriter::Pending> DNSBlockLogWriter::inCallOrder(
    std::vector<std::vector<Pending>> runs, std::size_t count) {
  if (runs.size() == 1) return std::move(runs.front());
  std::vector<Pending> merged;
  merged.reserve(count);
  std::vector<std::size_t> next(runs.size(), 0);
  while (merged.size() < count) {
    std::size_t best = runs.size();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (next[i] == runs[i].size()) continue;
      if (best == runs.size() || runs[i][next[i]].time < runs[best][next[best]].time) best = i;
    }
    merged.push_back(std::move(runs[best][next[best]++]));
  }
  return merged;
}

void DNSBlockLogWriter::accept(const Pending& entry, std::string& lines) {
  const auto& [app, name, time, client] = entry;
  const std::string key = app + "|" + name;
  if (const auto found = lastLogged_.find(key); found != lastLogged_.end()) {
    // A stored time later than this one (two calls racing to the queue) counts as throttled too.
    if (time - found->second.time < kThrottleInterval) return;
  }
  store(key, time);
  if (lastLogged_.size() > kMaxKeys) prune(time);

  std::optional<std::string> found;
  if (client && applications_) found = applications_->identifierOf(*client);
  const std::string_view identifier = found && !found->empty() ? *found : app;
  const shared::LogLine line{.time = time,
                             .applicationIdentifier = identifier,
                             .applicationName = shared::applicationName(identifier),
                             .destination = name,
                             .port = 53,
                             .verdict = "block"};
  lines += line.text();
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
