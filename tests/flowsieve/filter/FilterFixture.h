#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "flowsieve/decisions/FilterDataProvider.h"
#include "platform/fake/FakeCodeSigning.h"
#include "platform/fake/FakeContentFilter.h"
#include "platform/fake/FakeNotificationCenter.h"
#include "platform/fake/VirtualDispatch.h"
#include "platform/system/Files.h"
#include "shared/NotificationRegistry.h"
#include "tests/support/TempDirectory.h"

// Helpers of the flow-decision tests: the shared directory's files as the GUI writes them and as
// the filter leaves them, and flows from known applications.
namespace velto::flowsieve::testing {

namespace files = platform::files;
using namespace std::chrono_literals;

// One destination rule of a rules document.
struct DestinationSpec {
  std::string destination;
  std::optional<int> port;
  std::string verdict;
};

struct RuleSpec {
  std::string bundleIdentifier;
  std::string verdict;
  std::vector<DestinationSpec> destinations = {};
};

inline std::string rulesJson(const std::vector<RuleSpec>& rules) {
  std::ostringstream out;
  out << "[";
  int n = 0;
  for (const auto& rule : rules) {
    if (n++) out << ",";
    out << R"({"id":"00000000-0000-4000-8000-)" << std::string(11, '0') << n % 10
        << R"(","bundleIdentifier":")" << rule.bundleIdentifier << R"(","appName":"App",)"
        << R"("appPath":"/opt/app","verdict":")" << rule.verdict
        << R"(","lastSeen":"2025-01-01T00:00:00Z","connectionCount":1,"destinationRules":[)";
    int d = 0;
    for (const auto& dest : rule.destinations) {
      if (d++) out << ",";
      out << R"({"id":"00000000-0000-4000-8000-000000000001","destination":")" << dest.destination
          << "\"";
      if (dest.port) out << ",\"port\":" << *dest.port;
      out << R"(,"verdict":")" << dest.verdict << "\"}";
    }
    out << "]}";
  }
  out << "]";
  return out.str();
}

// The lines of a log file, without their line feeds.
inline std::vector<std::string> lines(const std::filesystem::path& file) {
  std::vector<std::string> result;
  std::istringstream in(files::readFile(file).value_or(""));
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The five fields after the time stamp of a connection log line.
inline std::string withoutTime(const std::string& line) {
  auto bar = line.find('|');
  return bar == std::string::npos ? line : line.substr(bar + 1);
}

inline std::vector<std::string> withoutTimes(const std::vector<std::string>& all) {
  std::vector<std::string> result;
  for (const auto& line : all) result.push_back(withoutTime(line));
  return result;
}

// Sets a file's modification date (the GUI keeps "prompter-alive" fresh this way).
inline void setModified(const std::filesystem::path& file,
                        std::chrono::system_clock::time_point t) {
  std::error_code error;
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(t), error);
  ASSERT_FALSE(error) << error.message();
}

inline void touch(const std::filesystem::path& file, std::chrono::system_clock::time_point t) {
  if (!files::exists(file)) {
    ASSERT_TRUE(files::writeAtomically(file, ""));
  }
  setModified(file, t);
}

// Builds flows of the applications a test registers with the fake code-signing services.
class Apps {
 public:
  explicit Apps(platform::FakeCodeSigning& codeSigning) : codeSigning_(codeSigning) {}

  // A token for a validly signed application (registered on first use).
  std::vector<std::uint8_t> app(const std::string& bundleID, bool vendorSigned = false) {
    auto token = platform::FakeCodeSigning::token(next_++);
    codeSigning_.setProcess(
        token, platform::FakeCodeSigning::Process::application(bundleID, vendorSigned));
    return token;
  }

  static std::shared_ptr<platform::FilterSocketFlow> flow(
      const std::optional<std::vector<std::uint8_t>>& token, platform::Endpoint remote,
      std::optional<std::string> hostname = std::nullopt, int protocol = 6) {
    platform::FlowBuilder builder;
    builder.remote = std::move(remote);
    builder.remoteHostname = std::move(hostname);
    builder.auditToken = token;
    builder.socketProtocol = protocol;
    return builder.socketFlow();
  }

  static platform::Endpoint v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                               std::uint16_t port) {
    return platform::FlowBuilder::endpoint(platform::FlowBuilder::v4(a, b, c, d), port);
  }

 private:
  platform::FakeCodeSigning& codeSigning_;
  std::uint32_t next_ = 1;
};

}  // namespace velto::flowsieve::testing
