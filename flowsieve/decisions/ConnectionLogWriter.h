#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Dispatch.h"

namespace velto::flowsieve {

// Appends one line per verdict to "recent-connections.log" for the GUI, off the flow path: the
// caller only stamps the time and queues the line; the write runs on the writer's serial queue,
// in call order, through the capped log (trimmed to 256 KiB of lines once it passes 1 MiB).
// Lines already queued are written even after the writer is gone.
class ConnectionLogWriter {
 public:
  static constexpr std::string_view kFileName = "recent-connections.log";
  static constexpr std::string_view kQueueLabel = "com.tunmo.Velto.FlowSieve.connLog";

  ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                      const std::filesystem::path& directory);

  ConnectionLogWriter(const ConnectionLogWriter&) = delete;
  ConnectionLogWriter& operator=(const ConnectionLogWriter&) = delete;

  // Returns at once, any thread. The line's time is the time of this call.
  void append(std::string_view bundleIdentifier, std::string_view appName,
              std::string_view destination, std::uint16_t port, RuleVerdict verdict);

  const std::shared_ptr<platform::Queue>& logQueue() const { return logQueue_; }

 private:
  const std::shared_ptr<platform::Queue> logQueue_;
  const std::shared_ptr<const platform::Clock> clock_;
  const std::shared_ptr<const std::filesystem::path> file_;
};

}  // namespace velto::flowsieve
