#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::shared {

// One record of the logs the GUI reads: six fields separated by "|", ending in a line feed.
struct LogLine {
  std::chrono::system_clock::time_point time;
  std::string_view applicationIdentifier;
  std::string_view applicationName;
  std::string_view destination;
  std::uint16_t port = 0;
  std::string_view verdict;

  // Fields are written as they are, "|" included, except that every character that a reader may
  // take as a line break (C0 and C1 controls, DEL, U+2028, U+2029) becomes a space and bytes that
  // are not well-formed UTF-8 become U+FFFD: a name holding a line break would otherwise let
  // whoever chose the name (any local program can ask for one) forge whole lines in the GUI's
  // view.
  std::string text() const;
};

}  // namespace velto::shared
