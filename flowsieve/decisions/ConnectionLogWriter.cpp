#include "flowsieve/decisions/ConnectionLogWriter.h"

#include "shared/CappedLog.h"
#include "shared/LogLine.h"

namespace velto::flowsieve {

struct ConnectionLogWriter::Pending {
  explicit Pending(std::filesystem::path f) : file(std::move(f)) {}

  // Runs on the log queue: takes every waiting entry and appends their lines in one write.
  void write() {
    std::vector<Entry> taken;
    {
      std::lock_guard guard(lock);
      taken.swap(entries);
    }
    std::string lines;
    for (const auto& e : taken) {
      lines += shared::LogLine{e.time, e.bundleIdentifier, e.appName, e.destination,
                               e.port, rawText(e.verdict)}
                   .text();
    }
    if (!lines.empty()) shared::CappedLog::append(file, lines, shared::CappedLog::kConnectionLog);
  }

  const std::filesystem::path file;
  std::mutex lock;  // guards entries
  std::vector<Entry> entries;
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
  {
    std::lock_guard guard(pending_->lock);
    if (pending_->entries.size() >= kMaxPendingEntries) return;
    first = pending_->entries.empty();
    pending_->entries.push_back(std::move(entry));
  }
  // Only the entry that finds nothing waiting queues a write; later ones join it.
  if (first) logQueue_->async([pending = pending_] { pending->write(); });
}

}  // namespace velto::flowsieve
