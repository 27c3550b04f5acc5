#include "shared/StatsReporter.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "shared/DateFormat.h"
#include "shared/NotificationRegistry.h"

namespace velto::shared {
namespace {

using Json = nlohmann::ordered_json;
constexpr std::chrono::seconds kReferenceDate{978307200};  // 2001-01-01T00:00:00Z

std::optional<std::int64_t> integer(const Json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

std::string Snapshot::encode() const {
  Json json;
  json["blocked"] = blocked;
  json["allowed"] = allowed;
  json["updated"] = secondsSinceReferenceDate(updated);
  return json.dump();
}

std::optional<Snapshot> Snapshot::decode(std::string_view bytes) {
  Json json = Json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  auto blocked = json.find("blocked");
  auto allowed = json.find("allowed");
  auto updated = json.find("updated");
  if (blocked == json.end() || allowed == json.end() || updated == json.end()) return std::nullopt;
  auto blockedCount = integer(*blocked);
  auto allowedCount = integer(*allowed);
  if (!blockedCount || !allowedCount || !updated->is_number()) return std::nullopt;
  double seconds = updated->get<double>();
  if (!std::isfinite(seconds) || std::abs(seconds) > 1e15) return std::nullopt;
  auto since = std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds) + kReferenceDate);
  return Snapshot{*blockedCount, *allowedCount, std::chrono::system_clock::time_point(since)};
}

StatsReporter::StatsReporter(Configuration configuration,
                             std::shared_ptr<platform::Dispatch> dispatch,
                             std::shared_ptr<NotificationRegistry> notifications,
                             std::filesystem::path directory)
    : configuration_(std::move(configuration)),
      dispatch_(std::move(dispatch)),
      notifications_(std::move(notifications)),
      file_(std::move(directory) / configuration_.fileName),
      queue_(dispatch_->makeSerialQueue(configuration_.queueLabel)) {}

StatsReporter::~StatsReporter() = default;

void StatsReporter::start() {
  if (auto bytes = platform::files::readFile(file_)) {
    if (auto snapshot = Snapshot::decode(*bytes)) {
      std::lock_guard lock(stateLock_);
      state_.blocked = snapshot->blocked;
      state_.allowed = snapshot->allowed;
    }
  }
  std::weak_ptr<StatsReporter> weak = weak_from_this();
  timer_ =
      queue_->scheduleTimer(configuration_.flushInterval, configuration_.flushInterval, [weak] {
        if (auto self = weak.lock()) self->flush();
      });
}

void StatsReporter::stop() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  queue_->sync([this] { flush(); });
}

template <class Field>
void StatsReporter::record(Field field) {
  {
    std::lock_guard lock(stateLock_);
    ++(state_.*field);
    if (++state_.dirty < configuration_.flushEvery) return;
    state_.dirty = 0;
  }
  queue_->async([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->flush();
  });
}

void StatsReporter::recordBlocked() { record(&Counts::blocked); }
void StatsReporter::recordAllowed() { record(&Counts::allowed); }

void StatsReporter::flush() {
  std::pair<std::int64_t, std::int64_t> totals;
  {
    std::lock_guard lock(stateLock_);
    totals = {state_.blocked, state_.allowed};
  }
  if (lastFlushed_ == totals) return;
  Snapshot snapshot{totals.first, totals.second, dispatch_->clock()->now()};
  if (!platform::files::writeAtomically(file_, snapshot.encode())) return;
  lastFlushed_ = totals;
  notifications_->post(kUpdatedNotification);
}

std::pair<std::int64_t, std::int64_t> StatsReporter::totalsForTesting() const {
  std::lock_guard lock(stateLock_);
  return {state_.blocked, state_.allowed};
}

}  // namespace velto::shared
