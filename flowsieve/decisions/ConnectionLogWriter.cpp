#include "flowsieve/decisions/ConnectionLogWriter.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/ThreadShards.h"
#include "shared/CappedLog.h"
#include "shared/LogLine.h"

namespace velto::flowsieve {

struct ConnectionLogWriter::Pending {
  struct Numbered {
    std::uint64_t number;  // the entry's place in call order
    Entry entry;
  };
  struct Shard {
    std::mutex lock;  // guards entries
    std::vector<Numbered> entries;
  };

  explicit Pending(platform::files::Directory d) : directory(std::move(d)) {}

  // Numbers the entry and puts it in the caller's shard; false when too many are waiting (the
  // entry is dropped).
  bool put(Entry&& entry) {
    auto& shard = shards.local();
    std::lock_guard guard(shard.lock);
    // Numbered under the shard's lock, so a write that has taken this shard's entries has also
    // seen every number given out here before; a gap it finds is filled by a later write.
    auto number = next.load(std::memory_order_relaxed);
    do {
      if (number - written.load(std::memory_order_acquire) >= kMaxPendingEntries) return false;
    } while (!next.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
    shard.entries.push_back({number, std::move(entry)});
    return true;
  }

  // True for the one caller that must schedule the next write: no write is scheduled that has not
  // yet started taking entries.
  bool claimWrite() {
    return !scheduled.load(std::memory_order_relaxed) && !scheduled.exchange(true);
  }

  // Runs on the log queue: takes every waiting entry and appends, in one write, the lines of
  // those that follow the last line written without a gap. The rest wait for the next write.
  void write() {
    // Cleared before the shards are read: an entry put after this either is taken here or sees
    // the flag clear and schedules the next write.
    scheduled.store(false);
    // Whole runs are taken and put in order by their numbers alone: each run is in order already,
    // and entries are not moved unless they have to wait.
    std::vector<std::vector<Numbered>> runs;
    if (!held.empty()) runs.push_back(std::exchange(held, {}));
    shards.forEach([&runs](Shard& shard) {
      std::vector<Numbered> taken;
      {
        std::lock_guard guard(shard.lock);
        taken.swap(shard.entries);
      }
      if (!taken.empty()) runs.push_back(std::move(taken));
    });
    struct Place {
      std::uint64_t number;
      std::uint32_t run, index;
      bool operator<(const Place& other) const { return number < other.number; }
    };
    std::vector<Place> order;
    for (std::uint32_t r = 0; r < runs.size(); ++r) {
      for (std::uint32_t i = 0; i < runs[r].size(); ++i) order.push_back({runs[r][i].number, r, i});
    }
    std::sort(order.begin(), order.end());
    std::string lines;
    std::size_t count = 0;
    for (; count < order.size() && order[count].number == nextToWrite; ++count, ++nextToWrite) {
      const Entry& e = runs[order[count].run][order[count].index].entry;
      lines += shared::LogLine{e.time, e.bundleIdentifier, e.appName, e.destination,
                               e.port, rawText(e.verdict)}
                   .text();
    }
    for (std::size_t i = count; i < order.size(); ++i) {
      held.push_back(std::move(runs[order[i].run][order[i].index]));
    }
    written.store(nextToWrite, std::memory_order_release);
    if (!lines.empty())
      shared::CappedLog::append(directory, kFileName, lines, shared::CappedLog::kConnectionLog);
  }

  const platform::files::Directory directory;
  alignas(128) std::atomic<std::uint64_t> next{0};     // the number of the next entry
  alignas(128) std::atomic<std::uint64_t> written{0};  // entries numbered below it are written
  alignas(128) std::atomic<bool> scheduled{false};     // a write is scheduled, not yet started
  base::ThreadShards<Shard> shards;
  // Only touched on the log queue.
  std::vector<Numbered> held;  // taken, waiting for an earlier entry
  std::uint64_t nextToWrite = 0;
};

ConnectionLogWriter::ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                                         platform::files::Directory directory,
                                         std::chrono::nanoseconds gatherTime)
    : logQueue_(dispatch->makeSerialQueue(std::string(kQueueLabel))),
      clock_(dispatch->clock()),
      gatherTime_(gatherTime),
      pending_(std::make_shared<Pending>(std::move(directory))) {}

ConnectionLogWriter::~ConnectionLogWriter() { flush(); }

void ConnectionLogWriter::flush() {
  logQueue_->async([pending = pending_] { pending->write(); });
}

void ConnectionLogWriter::append(std::string_view bundleIdentifier, std::string_view appName,
                                 std::string_view destination, std::uint16_t port,
                                 RuleVerdict verdict) {
  Entry entry{clock_->now(),
              std::string(bundleIdentifier),
              std::string(appName),
              std::string(destination),
              port,
              verdict};
  if (!pending_->put(std::move(entry))) return;
  if (pending_->claimWrite())
    logQueue_->asyncAfter(gatherTime_, [pending = pending_] { pending->write(); });
}

}  // namespace velto::flowsieve
