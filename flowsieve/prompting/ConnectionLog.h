#pragma once

#include <cstdint>
#include <string_view>

#include "flowsieve/rules/RuleVerdict.h"

namespace velto::flowsieve {

// Where the filter's verdicts are recorded for the GUI, one line a verdict.
class ConnectionLog {
 public:
  virtual ~ConnectionLog() = default;

  // Returns at once, any thread; never does I/O. The line's time is the time of this call.
  virtual void append(std::string_view bundleIdentifier, std::string_view appName,
                      std::string_view destination, std::uint16_t port, RuleVerdict verdict) = 0;
};

}  // namespace velto::flowsieve
