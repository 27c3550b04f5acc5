#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/ThreadShards.h"
#include "platform/DNSProxy.h"
#include "platform/Dispatch.h"
#include "platform/system/Files.h"

namespace velto::namesieve {

// Appends blocked names to "dns-blocks.log" for the GUI, in the shared log line layout, at most
// once per minute for a given application and name (applications repeat a blocked query many
// times a minute), keeping the file under its cap. `append` returns at once; the throttle and
// all file work run on the writer's serial queue, so lines appear in call order.
//
// Where the platform names no application but tells the client's socket, a line that passes the
// throttle names the application that the `ClientApplications` lookup finds behind that socket
// (a slow lookup, so it is made only for lines that are written: at most once per name a minute,
// since the throttle's key then holds no application); when none is found it stays "unknown".
class DNSBlockLogWriter : public std::enable_shared_from_this<DNSBlockLogWriter> {
 public:
  static constexpr std::string_view kFileName = "dns-blocks.log";
  static constexpr const char* kQueueLabel = "com.tunmo.velto.NameSieve.blockLog";
  static constexpr std::chrono::seconds kThrottleInterval{60};
  // The throttle map is pruned back to this many keys when it grows past it.
  static constexpr std::size_t kMaxKeys = 2000;

  // `directory` is the shared directory; the file's location is fixed here.
  // `applications` may be null: then nothing is looked up.
  static std::shared_ptr<DNSBlockLogWriter> create(
      const std::shared_ptr<platform::Dispatch>& dispatch, platform::files::Directory directory,
      std::shared_ptr<platform::ClientApplications> applications = nullptr);

  DNSBlockLogWriter(const DNSBlockLogWriter&) = delete;
  DNSBlockLogWriter& operator=(const DNSBlockLogWriter&) = delete;

  // At most this many appends wait for the queue. A flood of distinct blocked names arrives faster
  // than lines can be written; past this the newest are not logged, so that the backlog cannot
  // take the process's memory (blocking itself never waits for the log).
  static constexpr std::size_t kMaxPending = 4096;

  // A missing or empty source application is written as "unknown", unless `client` leads to one.
  void append(std::string name, const std::optional<std::string>& sourceApp,
              std::chrono::system_clock::time_point time,
              const std::optional<platform::ClientSocket>& client = std::nullopt);

  // Writes every append made so far before returning. Not to be called on the writer's queue.
  void flush();

  std::size_t throttledKeyCountForTesting() const { return lastLogged_.size(); }

 private:
  DNSBlockLogWriter(platform::files::Directory directory, std::shared_ptr<platform::Queue> queue,
                    std::shared_ptr<platform::ClientApplications> applications);

  struct Pending {
    std::string app;
    std::string name;
    std::chrono::system_clock::time_point time;
    std::optional<platform::ClientSocket> client;  // only when `app` is unknown
  };
  void queueDrain();
  // On the queue: every append made so far, in call order.
  void drain();
  // Each run is one thread's appends in call order; across threads the time of each call orders
  // them (the earliest first, the first run's on a tie).
  static std::vector<Pending> inCallOrder(std::vector<std::vector<Pending>> runs,
                                          std::size_t count);
  // On the queue: applies the throttle and adds the line to `lines` when it is to be written.
  void accept(const Pending& entry, std::string& lines);
  void prune(std::chrono::system_clock::time_point time);

  const platform::files::Directory directory_;
  const std::shared_ptr<platform::Queue> queue_;
  const std::shared_ptr<platform::ClientApplications> applications_;
  // Appends not yet taken by a queue task, in a shard per serving thread, so that threads blocking
  // names at once share no lock. A task is submitted only when none is queued or running (a
  // running one queues the next itself if more came meanwhile), so a burst of blocked queries
  // costs one queue hop; it takes every shard and orders the entries by time.
  struct PendingShard {
    std::mutex lock;  // guards entries
    std::vector<Pending> entries;
  };
  base::ThreadShards<PendingShard, 16> pending_;
  std::atomic<std::size_t> pendingCount_{0};
  std::atomic<bool> drainQueued_{false};
  using Time = std::chrono::system_clock::time_point;
  // The keys by time, so that pruning takes the oldest first without scanning every key: with
  // many distinct blocked names the map stays at its limit and every new key prunes.
  using ByTime = std::multimap<Time, std::string>;
  struct Entry {
    Time time;
    ByTime::iterator position;
  };
  void store(const std::string& key, Time time);

  // "app|name" to the time of the last line accepted for it, with its place in byTime_. Only
  // touched on the queue, like byTime_.
  std::unordered_map<std::string, Entry> lastLogged_;
  ByTime byTime_;
};

}  // namespace velto::namesieve
