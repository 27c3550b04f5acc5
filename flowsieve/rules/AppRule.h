#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flowsieve/rules/DestinationRule.h"
#include "flowsieve/rules/RuleVerdict.h"
#include "platform/Uuid.h"
#include "shared/DateFormat.h"

namespace velto::flowsieve {

// A date of a rule document.
using RuleDate = shared::IsoDateTime;

// One application's rule, as written in "rules.json". Only bundleIdentifier, verdict and
// destinationRules take part in filtering; the rest belongs to the GUI application.
struct AppRule {
  platform::Uuid id;
  std::string bundleIdentifier;  // compared exactly and case-sensitively
  std::string appName;
  std::string appPath;
  RuleVerdict verdict = RuleVerdict::ask;
  RuleDate lastSeen;
  std::int64_t connectionCount = 0;
  // Tried in order. Absent and empty both mean no exceptions, but they compare unequal.
  std::optional<std::vector<DestinationRule>> destinationRules;

  bool operator==(const AppRule&) const = default;
};

}  // namespace velto::flowsieve
