#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Uuid.h"

namespace velto::flowsieve {

// What FlowSieve asks the GUI about one prompt: the file "prompt-<flowID>.json".
struct PromptRequest {
  platform::Uuid flowID;  // the prompt id, also in the file name
  std::string bundleIdentifier;
  std::string appName;
  std::string destinationIP;
  std::uint16_t destinationPort = 0;
  std::optional<std::string> hostname;
  std::string protocolType;  // "TCP", "UDP" or "OTHER"
  std::chrono::system_clock::time_point timestamp;
  std::optional<std::string> destinationKey;

  // Compact JSON in field order, absent members omitted, "/" written as "\/", the id in upper
  // case and the time as "2025-03-01T14:05:09Z". Text that is not valid UTF-8 has its bad
  // sequences replaced by U+FFFD rather than failing, so a strange host name is still asked about.
  std::optional<std::string> encode() const;

  // Members by name; unknown members ignored; a missing, null or mistyped required member makes
  // the whole document undecodable.
  static std::optional<PromptRequest> decode(std::string_view bytes);

  bool operator==(const PromptRequest&) const = default;
};

}  // namespace velto::flowsieve
