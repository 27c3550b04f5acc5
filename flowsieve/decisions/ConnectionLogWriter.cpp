#include "flowsieve/decisions/ConnectionLogWriter.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "shared/CappedLog.h"
#include "shared/LogLine.h"
#include "shared/ThreadShards.h"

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

  explicit Pending(std::filesystem::path f) : file(std::move(f)) {}

  // Numbers the entry and puts it in the caller's shard; false when too many are waiting (the
  // entry is dropped). True with `first` set when the shard was empty: a write must be queued.
  bool put(Entry&& entry, bool& first) {
    auto& shard = shards.local();
    std::lock_guard guard(shard.lock);
    // Numbered under the shard's lock, so a write that has taken this shard's entries has also
    // seen every number given out here before; a gap it finds is filled by a later write.
    auto number = next.load(std::memory_order_relaxed);
    do {
      if (number - written.load(std::memory_order_acquire) >= kMaxPendingEntries) return false;
    } while (!next.compare_exchange_weak(number, number + 1, std::memory_order_relaxed));
    first = shard.entries.empty();
    shard.entries.push_back({number, std::move(entry)});
    return true;
  }

  // Runs on the log queue: takes every waiting entry and appends, in one write, the lines of
  // those that follow the last line written without a gap. The rest wait for the next write.
  void write() {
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
    if (!lines.empty()) shared::CappedLog::append(file, lines, shared::CappedLog::kConnectionLog);
  }

  const std::filesystem::path file;
  alignas(128) std::atomic<std::uint64_t> next{0};     // the number of the next entry
  alignas(128) std::atomic<std::uint64_t> written{0};  // entries numbered below it are written
  shared::ThreadShards<Shard> shards;
  // Only touched on the log queue.
  std::vector<Numbered> held;  // taken, waiting for an earlier entry
  std::uint64_t nextToWrite = 0;
};

ConnectionLogWriter::ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                                         const std::filesystem::path& directory)
    : logQueue_(dispatch->makeSerialQueue(std::string(kQueueLabel))),
      clock_(dispatch->clock()),
      pending_(std::make_shared<Pending>(directory / kFileName)) {}

void ConnectionLogWriter::append(std::string_view bundleIdentifier, std::string_view appName,
                                 std::string_view destination, std::uint16_t port,
                                 RuleVerdict verdict) {
  Entry entry{clock_->now(),
              std::string(bundleIdentifier),
              std::string(appName),
              std::string(destination),
              port,
              verdict};
  bool first = false;
  if (!pending_->put(std::move(entry), first)) return;
  // Only the entry that finds its shard empty queues a write; later ones join it.
  if (first) logQueue_->async([pending = pending_] { pending->write(); });
}

}  // namespace velto::flowsieve
