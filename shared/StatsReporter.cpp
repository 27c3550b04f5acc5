/*
 * Counts verdicts on many threads and keeps their totals in a small JSON file. start takes over
 * the file's totals and sets a timer; recording adds to a shard and at intervals queues a flush.
 * Timer, request and stop all lead to flush, which sums the restored values and the shards, writes
 * if the sum is new, then posts the notification. start has to come before the first flush, or the
 * file's old totals would be overwritten with the new counts alone.
 */
#include "shared/StatsReporter.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/system/Files.h"
#include "shared/DateFormat.h"
#include "shared/NotificationRegistry.h"

namespace velto::shared {
namespace {

using Json = nlohmann::ordered_json;
// Added to seconds since 2001, this gives seconds since 1970, where the system clock starts: 11323
// days of 86400 seconds.
constexpr std::chrono::seconds kReferenceDate{978307200};  // 2001-01-01T00:00:00Z

std::optional<std::int64_t> integer(const Json& value) {
  // The library calls unsigned values integers too, so they are kept out here and range-checked
  // below: 9223372036854775808 gives nothing instead of wrapping to a negative total. A value such
  // as 5.0 is a float and is refused.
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
  // With exceptions off, malformed or empty input yields a discarded value, which is not an
  // object, so the next check refuses it as well.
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
                             platform::files::Directory directory)
    : configuration_(std::move(configuration)),
      dispatch_(std::move(dispatch)),
      notifications_(std::move(notifications)),
      directory_(std::move(directory)),
      queue_(dispatch_->makeSerialQueue(configuration_.queueLabel)),
      logger_(configuration_.logSubsystem, "stats", dispatch_->clock()) {}

StatsReporter::~StatsReporter() = default;

void StatsReporter::start() {
  if (auto bytes = platform::files::readFile(directory_, configuration_.fileName)) {
    if (auto snapshot = Snapshot::decode(*bytes)) {
      std::lock_guard lock(stateLock_);
      restored_ = {snapshot->blocked, snapshot->allowed};
    }
  }
  // The reporter owns the timer, so a strong reference in the callback would keep both alive for
  // good. weak_from_this works only once a shared_ptr owns the reporter, so this cannot move to
  // the constructor.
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
  // The queue is serial, so this last flush waits its turn behind tasks already queued and never
  // overlaps another flush.
  queue_->sync([this] { flush(); });
}

void StatsReporter::record(std::atomic<std::int64_t> ShardCounts::*field) {
  auto& shard = shards_.local();
  (shard.*field).fetch_add(1, std::memory_order_relaxed);
  // fetch_add returns the old value, so numbering starts at 1: with flushEvery at 50, verdicts 50
  // and 100 go on to ask for a flush. flushEvery must not be zero, as it is the divisor.
  const auto number = verdicts_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (number % configuration_.flushEvery != 0) return;
  // A requested flush that has not started yet reads the totals when it runs, this verdict
  // included: the request joins it. (The fences pair with the flush task's: either the task sees
  // this count, or this request sees the flag it cleared and queues another.)
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // The plain load spares the shared line a write when a request is already waiting; the exchange
  // then lets one of several racing threads queue the task.
  if (flushRequested_.load(std::memory_order_relaxed) ||
      flushRequested_.exchange(true, std::memory_order_relaxed)) {
    return;
  }
  queue_->async([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->flushRequested_.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    self->flush();
  });
}

void StatsReporter::recordBlocked() { record(&ShardCounts::blocked); }
void StatsReporter::recordAllowed() { record(&ShardCounts::allowed); }

std::pair<std::int64_t, std::int64_t> StatsReporter::totals() const {
  std::pair<std::int64_t, std::int64_t> sum;
  {
    std::lock_guard lock(stateLock_);
    sum = {restored_.blocked, restored_.allowed};
  }
  // Shards are read one after another while threads go on counting, so the sum is not a single
  // instant. Counts only grow, and a verdict missed here is in the next sum. Restored 100 with
  // shards of 3 and 4 gives 107.
  shards_.forEach([&sum](const ShardCounts& shard) {
    sum.first += shard.blocked.load(std::memory_order_relaxed);
    sum.second += shard.allowed.load(std::memory_order_relaxed);
  });
  return sum;
}

void StatsReporter::flush() {
  auto totals = this->totals();
  if (lastFlushed_ == totals) return;
  Snapshot snapshot{totals.first, totals.second, dispatch_->clock()->now()};
  if (!platform::files::writeAtomically(directory_, configuration_.fileName, snapshot.encode())) {
    // Saved first, because logging may change errno.
    int error = errno;
    if (!std::exchange(writeFailing_, true)) {
      logger_.error("Could not write {}, the totals shown are stale until it can be: {}",
                    platform::publicValue(configuration_.fileName), std::strerror(error));
    }
    return;
  }
  if (std::exchange(writeFailing_, false)) {
    logger_.info("Wrote {} again", platform::publicValue(configuration_.fileName));
  }
  // Set only after a successful write, so a failed one is tried again at the next flush even if no
  // verdict came in between.
  lastFlushed_ = totals;
  notifications_->post(kUpdatedNotification);
}

std::pair<std::int64_t, std::int64_t> StatsReporter::totalsForTesting() const { return totals(); }

}  // namespace velto::shared
