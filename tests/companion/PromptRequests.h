#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "flowsieve/prompting/PromptRequest.h"

namespace velto::companion::testing {

// A prompt as FlowSieve asks it about a connection of `app` to `host` (192.0.2.10:443 over TCP),
// asked at `when` (FlowSieve writes whole seconds).
inline flowsieve::PromptRequest promptAbout(const std::string& app, const std::string& host,
                                            std::chrono::system_clock::time_point when) {
  return {.flowID = platform::Uuid::random(),
          .bundleIdentifier = app,
          .appName = std::filesystem::path(app).filename().string(),
          .destinationIP = "192.0.2.10",
          .destinationPort = 443,
          .hostname = host,
          .protocolType = "TCP",
          .timestamp = std::chrono::time_point_cast<std::chrono::seconds>(when),
          .destinationKey = host};
}

inline std::string requestFileName(const flowsieve::PromptRequest& request) {
  return "prompt-" + request.flowID.toString() + ".json";
}

}  // namespace velto::companion::testing
