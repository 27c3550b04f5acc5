#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Dispatch.h"

namespace velto::flowsieve {

// Appends one line per verdict to "recent-connections.log" for the GUI, off the flow path: the
// caller only stamps the time and hands the entry over; the writes run on the writer's serial
// queue, in call order, through the capped log (trimmed to 256 KiB of lines once it passes
// 1 MiB). Entries that arrive while a write is pending join it, so a burst of flows costs one
// queued task and one file append rather than one of each per flow. Entries already handed over
// are written even after the writer is gone.
//
// Each calling thread hands its entries to a shard of its own, so callers on several threads at
// once share one line only: the counter that numbers the entries in call order, by which the
// queue puts them back in order before writing.
class ConnectionLogWriter {
 public:
  static constexpr std::string_view kFileName = "recent-connections.log";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.connLog";
  // Entries waiting for the queue beyond this are dropped: a writer that cannot keep up (a stalled
  // disk) loses lines, as the capped log may, rather than growing without bound.
  static constexpr std::size_t kMaxPendingEntries = 65'536;

  ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                      const std::filesystem::path& directory);

  ConnectionLogWriter(const ConnectionLogWriter&) = delete;
  ConnectionLogWriter& operator=(const ConnectionLogWriter&) = delete;

  // Returns at once, any thread; never does I/O. The line's time is the time of this call.
  void append(std::string_view bundleIdentifier, std::string_view appName,
              std::string_view destination, std::uint16_t port, RuleVerdict verdict);

  const std::shared_ptr<platform::Queue>& logQueue() const { return logQueue_; }

  struct Entry {
    std::chrono::system_clock::time_point time;
    std::string bundleIdentifier;
    std::string appName;
    std::string destination;
    std::uint16_t port;
    RuleVerdict verdict;
  };
  // Entries handed over and not yet taken by the queue; shared with the queued write.
  struct Pending;

 private:
  const std::shared_ptr<platform::Queue> logQueue_;
  const std::shared_ptr<const platform::Clock> clock_;
  const std::shared_ptr<Pending> pending_;
};

}  // namespace velto::flowsieve
