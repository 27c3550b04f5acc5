// The service manager's variables (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID, JOURNAL_STREAM,
// one per input line): what is kept fits a socket address and a day, and each variable is either
// kept, absent or named among the problems.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/linux/core/ServiceEnvironment.h"

using velto::platform::ServiceEnvironment;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string, std::less<>> variables;
  for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"}) {
    auto end = input.find('\n');
    variables[name] = std::string(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  auto environment = ServiceEnvironment::parse(
      [&](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(name);
        return found == variables.end() ? std::nullopt : std::optional(found->second);
      },
      4242);
  if (auto& address = environment.notifySocket) {
    if (address->empty() || address->size() > ServiceEnvironment::kMaxSocketAddress) std::abort();
    // A path, or an abstract name of at least one byte after its NUL.
    if ((*address)[0] != '/' && ((*address)[0] != '\0' || address->size() < 2)) std::abort();
  }
  if (auto interval = environment.watchdogInterval) {
    if (*interval <= std::chrono::microseconds::zero() || *interval > std::chrono::hours(24))
      std::abort();
  }
  if (environment.problems.size() > 3) std::abort();
  return 0;
}
