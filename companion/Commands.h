#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "companion/SharedStore.h"
#include "platform/Clock.h"
#include "platform/EventWaiter.h"
#include "platform/ProcessTable.h"

namespace velto::companion {

// What the companion's commands reach: the shared directory, the clock, the process table, the
// search path that names programs, where they write, and (for the commands that keep running) the
// event wait.
struct Environment {
  SharedStore& store;
  std::shared_ptr<const platform::Clock> clock;
  const platform::ProcessTable& processes;
  std::string searchPath;
  std::ostream& out;
  std::ostream& err;
  platform::EventWaiter* events = nullptr;
  // Set when the shared directory did not exist and was just made.
  bool directoryCreated = false;
};

// Exit statuses.
enum ExitStatus : int {
  kSuccess = 0,
  kFailure = 1,           // the command could not do what it was asked
  kUsage = 2,             // the command line was wrong
  kRulesUnreadable = 3,   // "rules.json" cannot be decoded; nothing was changed
  kFilterNotRunning = 4,  // from status: FlowSieve is not running
};

// Runs one command line (without the program's name). "watch" is not handled here.
int runCommand(const std::vector<std::string>& arguments, Environment& environment);

// The overview that --help and a bare "help" print.
std::string overview();

}  // namespace velto::companion
