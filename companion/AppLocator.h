#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "companion/RuleBook.h"

namespace velto::companion {

// Finds the application a person names the way FlowSieve identifies it on Linux: by the
// canonical path of the executable the process runs (every link resolved, as the kernel reports
// it). A name without "/" is looked up in `searchPath` (PATH) as a shell would.
struct LocatedApp {
  std::optional<AppName> app;
  std::string problem;  // why there is no app
  std::string note;     // something worth saying about the app found (a script, a link)
};

LocatedApp locateApp(std::string_view argument, std::string_view searchPath);

}  // namespace velto::companion
