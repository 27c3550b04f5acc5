#pragma once

#include <string_view>

namespace velto::platform {

// The machine's running programs, as far as telling whether a daemon runs needs them.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;

  // Whether a process runs an executable of that file name (its last path component).
  virtual bool isRunning(std::string_view programName) const = 0;
};

}  // namespace velto::platform
