#include "flowsieve/decisions/ConnectionLogWriter.h"

#include <string>

#include "shared/CappedLog.h"
#include "shared/LogLine.h"

namespace velto::flowsieve {

ConnectionLogWriter::ConnectionLogWriter(const std::shared_ptr<platform::Dispatch>& dispatch,
                                         const std::filesystem::path& directory)
    : logQueue_(dispatch->makeSerialQueue(std::string(kQueueLabel))),
      clock_(dispatch->clock()),
      file_(std::make_shared<const std::filesystem::path>(directory / kFileName)) {}

void ConnectionLogWriter::append(std::string_view bundleIdentifier, std::string_view appName,
                                 std::string_view destination, std::uint16_t port,
                                 RuleVerdict verdict) {
  auto time = clock_->now();
  logQueue_->async([file = file_, time, bundle = std::string(bundleIdentifier),
                    name = std::string(appName), destination = std::string(destination), port,
                    verdict] {
    shared::LogLine line{time, bundle, name, destination, port, rawText(verdict)};
    shared::CappedLog::append(*file, line.text(), shared::CappedLog::kConnectionLog);
  });
}

}  // namespace velto::flowsieve
