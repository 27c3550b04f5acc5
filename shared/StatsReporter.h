#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/ThreadShards.h"
#include "platform/Dispatch.h"
#include "platform/Logger.h"
#include "platform/system/Files.h"

namespace velto::shared {

class NotificationRegistry;

// The content of a statistics file.
struct Snapshot {
  std::int64_t blocked = 0;
  std::int64_t allowed = 0;
  std::chrono::system_clock::time_point updated;

  // Compact JSON with the keys "blocked", "allowed" and "updated" (seconds since
  // 2001-01-01T00:00:00Z, with their fraction).
  std::string encode() const;
  // Nothing unless all three keys are present, the totals are integers and "updated" a number.
  static std::optional<Snapshot> decode(std::string_view bytes);
};

// Counts verdicts and publishes the totals to the GUI in a statistics file, announced with
// "com.tunmo.Velto.statsUpdated". Recording is cheap and callable from any thread; every file
// write runs on the reporter's serial queue: at most one per timer tick and one per `flushEvery`
// verdicts, and none when the totals have not changed since the last write.
//
// Each recording thread counts in a shard of its own (no line shared with other threads'
// counting); the totals are the restored values plus the sum of the shards, folded whenever they
// are read. Verdicts are also numbered across every thread on one shared counter, and each
// `flushEvery`-th of them asks for a flush, whichever threads they came from; the timer writes
// whatever the requests leave. A request made while an earlier one still waits in the queue
// joins it, so a queue that falls behind the verdicts holds one request, not a backlog of them.
class StatsReporter : public std::enable_shared_from_this<StatsReporter> {
 public:
  struct Configuration {
    std::string fileName;
    std::string queueLabel;
    std::string logSubsystem;  // where a failing write is reported, under the category "stats"
    std::chrono::nanoseconds flushInterval = std::chrono::seconds(5);
    std::int64_t flushEvery = 50;
  };
  static constexpr const char* kUpdatedNotification = "com.tunmo.Velto.statsUpdated";

  StatsReporter(Configuration configuration, std::shared_ptr<platform::Dispatch> dispatch,
                std::shared_ptr<NotificationRegistry> notifications,
                platform::files::Directory directory);
  ~StatsReporter();
  StatsReporter(const StatsReporter&) = delete;
  StatsReporter& operator=(const StatsReporter&) = delete;

  // Restores the totals from the file and starts the flush timer. Called once.
  void start();
  // Stops the timer and writes the final totals before returning. Not to be called on the
  // reporter's own queue.
  void stop();

  void recordBlocked();
  void recordAllowed();

  // Writes the file if the totals changed since the last successful write. Runs on the queue.
  // The first write that fails is logged, and then none until one has succeeded again, so a
  // full disk neither floods the log nor leaves the GUI's totals silently stale.
  void flush();

  std::pair<std::int64_t, std::int64_t> totalsForTesting() const;

 private:
  struct Counts {
    std::int64_t blocked = 0;
    std::int64_t allowed = 0;
  };
  // One thread's counts. Atomic only because folding reads them from the queue and threads beyond
  // the shard count share shards; a thread that has its shard alone writes no shared line.
  struct ShardCounts {
    std::atomic<std::int64_t> blocked{0};
    std::atomic<std::int64_t> allowed{0};
  };
  void record(std::atomic<std::int64_t> ShardCounts::*field);
  std::pair<std::int64_t, std::int64_t> totals() const;

  const Configuration configuration_;
  const std::shared_ptr<platform::Dispatch> dispatch_;
  const std::shared_ptr<NotificationRegistry> notifications_;
  const platform::files::Directory directory_;

  mutable std::mutex stateLock_;
  Counts restored_;  // guarded by stateLock_; the totals read back at start
  base::ThreadShards<ShardCounts> shards_;
  const std::shared_ptr<platform::Queue> queue_;
  // Every verdict recorded, from all threads: one increment each, far cheaper than the write that
  // every `flushEvery`-th of them asks for.
  alignas(128) std::atomic<std::int64_t> verdicts_{0};
  // Set while a flush requested by the record path waits in the queue; cleared when it starts.
  alignas(128) std::atomic<bool> flushRequested_{false};
  std::unique_ptr<platform::Timer> timer_;  // only touched by start and stop
  std::optional<std::pair<std::int64_t, std::int64_t>> lastFlushed_;  // only touched on queue_
  bool writeFailing_ = false;                                         // only touched on queue_
  const platform::Logger logger_;
};

// FlowSieve's counter of allowed and dropped flows.
class FilterStatsReporter final : public StatsReporter {
 public:
  static Configuration configuration() {
    return {.fileName = "filter-stats.json",
            .queueLabel = "com.tunmo.velto.filter.stats",
            .logSubsystem = "com.tunmo.Velto.FlowSieve"};
  }
  FilterStatsReporter(std::shared_ptr<platform::Dispatch> dispatch,
                      std::shared_ptr<NotificationRegistry> notifications,
                      platform::files::Directory directory)
      : StatsReporter(configuration(), std::move(dispatch), std::move(notifications),
                      std::move(directory)) {}
};

// NameSieve's counter of blocked and forwarded queries.
class DNSStatsReporter final : public StatsReporter {
 public:
  static Configuration configuration() {
    return {.fileName = "dns-stats.json",
            .queueLabel = "com.tunmo.velto.dns.stats",
            .logSubsystem = "com.tunmo.velto.NameSieve"};
  }
  DNSStatsReporter(std::shared_ptr<platform::Dispatch> dispatch,
                   std::shared_ptr<NotificationRegistry> notifications,
                   platform::files::Directory directory)
      : StatsReporter(configuration(), std::move(dispatch), std::move(notifications),
                      std::move(directory)) {}
};

}  // namespace velto::shared
