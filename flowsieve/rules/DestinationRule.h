#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Uuid.h"

namespace velto::flowsieve {

// One per-destination exception of an application's rule, as written in "rules.json".
struct DestinationRule {
  platform::Uuid id;
  // A host name or domain, an address, an IPv4 block or other address text, as written.
  std::string destination;
  // Absent: any port.
  std::optional<std::uint16_t> port;
  RuleVerdict verdict = RuleVerdict::ask;

  bool operator==(const DestinationRule&) const = default;
};

}  // namespace velto::flowsieve
