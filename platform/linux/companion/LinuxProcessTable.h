#pragma once

#include "platform/ProcessTable.h"
#include "platform/linux/Backend.h"

namespace velto::platform {

// Reads /proc: a process runs a program when the last component of its executable's path (as
// the kernel reports it) is the program's name. Processes this user may not look into count by
// their command name instead.
class LinuxProcessTable final : public ProcessTable {
 public:
  bool isRunning(std::string_view programName) const override;
};

}  // namespace velto::platform
