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

#include "flowsieve/prompting/ConnectionLog.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Dispatch.h"
#include "platform/system/Files.h"

namespace velto::flowsieve {

// Appends one line per verdict to "recent-connections.log" for the GUI, off the flow path: the
// caller only stamps the time and hands the entry over; the writes run on the writer's serial
// queue, in call order, through the capped log (trimmed to 256 KiB of lines once it passes
// 1 MiB). The first entry after a write schedules the next one `gatherTime` later, and the
// entries that arrive meanwhile join it: a flow costs no queued task, no wake-up and no file
// append of its own, and a line shows up in the file at most that long after its verdict.
// Entries already handed over are written even after the writer is gone, at once.
//
// Each calling thread hands its entries to a shard of its own, so callers on several threads at
// once share one line only: the counter that numbers the entries in call order, by which the
// queue puts them back in order before writing.
class ConnectionLogWriter final : public ConnectionLog {
 public:
  static constexpr std::string_view kFileName = "recent-connections.log";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.connLog";
  // Entries waiting for the queue beyond this are dropped: a writer that cannot keep up (a stalled
  // disk) loses lines, as the capped log may, rather than growing without bound.
  static constexpr std::size_t kMaxPendingEntries = 65'536;

  // How long entries gather before they are written, by default.
  static constexpr std::chrono::milliseconds kGatherTime{100};

  ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                      platform::files::Directory directory,
                      std::chrono::nanoseconds gatherTime = kGatherTime);
  // Queues the write of every entry handed over.
  ~ConnectionLogWriter() override;

  ConnectionLogWriter(const ConnectionLogWriter&) = delete;
  ConnectionLogWriter& operator=(const ConnectionLogWriter&) = delete;

  void append(std::string_view bundleIdentifier, std::string_view appName,
              std::string_view destination, std::uint16_t port, RuleVerdict verdict) override;

  // Queues the write of every entry handed over so far without waiting for the gather time.
  void flush();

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
  const std::chrono::nanoseconds gatherTime_;
  const std::shared_ptr<Pending> pending_;
};

}  // namespace velto::flowsieve
