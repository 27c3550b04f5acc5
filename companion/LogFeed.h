#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::companion {

// One line of "recent-connections.log" or "dns-blocks.log": six fields separated by "|". A field
// may itself hold "|" (the daemons write fields verbatim); the extra pieces are taken to belong
// to the destination, the only field read from outside the machine.
struct LogEntry {
  std::string time;
  std::string appIdentifier;
  std::string appName;
  std::string destination;
  std::string port;
  std::string verdict;

  static std::optional<LogEntry> parse(std::string_view line);
};

// The last `count` complete lines of a log's text, oldest first.
std::vector<std::string_view> lastLines(std::string_view text, std::size_t count);

}  // namespace velto::companion
