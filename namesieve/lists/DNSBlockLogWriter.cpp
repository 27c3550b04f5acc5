#include "namesieve/lists/DNSBlockLogWriter.h"

#include <algorithm>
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
  queue_->async([weak = weak_from_this(), app = std::move(app), name = std::move(name), time] {
    if (auto self = weak.lock()) self->write(app, name, time);
  });
}

void DNSBlockLogWriter::write(const std::string& app, const std::string& name,
                              std::chrono::system_clock::time_point time) {
  std::string key = app + "|" + name;
  auto [entry, inserted] = lastLogged_.try_emplace(std::move(key), time);
  if (!inserted) {
    // A stored time later than this one (two calls racing to the queue) counts as throttled too.
    if (time - entry->second < kThrottleInterval) return;
    entry->second = time;
  }
  if (lastLogged_.size() > kMaxKeys) prune(time);

  const shared::LogLine line{.time = time,
                             .applicationIdentifier = app,
                             .applicationName = shortName(app),
                             .destination = name,
                             .port = 53,
                             .verdict = "block"};
  shared::CappedLog::append(logURL_, line.text(), shared::CappedLog::kDNSBlockLog);
}

void DNSBlockLogWriter::prune(std::chrono::system_clock::time_point time) {
  std::erase_if(lastLogged_,
                [&](const auto& entry) { return entry.second <= time - kThrottleInterval; });
  if (lastLogged_.size() <= kMaxKeys) return;
  // Keep the newest kMaxKeys.
  std::vector<std::chrono::system_clock::time_point> times;
  times.reserve(lastLogged_.size());
  for (const auto& entry : lastLogged_) times.push_back(entry.second);
  const auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() - kMaxKeys);
  std::nth_element(times.begin(), cut, times.end());
  const auto threshold = *cut;  // the oldest time that stays
  std::size_t atThreshold = static_cast<std::size_t>(
      std::count(cut, times.end(), threshold));  // how many of the kept share it
  std::erase_if(lastLogged_, [&](const auto& entry) {
    if (entry.second < threshold) return true;
    if (entry.second == threshold) {
      if (atThreshold == 0) return true;
      --atThreshold;
    }
    return false;
  });
}

}  // namespace velto::namesieve
