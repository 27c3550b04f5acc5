/*
 * Splits log lines into fields and picks the newest lines from a log's text. lastLines returns
 * views into the text it was given, so that text must outlive them.
 */
#include "companion/LogFeed.h"

namespace velto::companion {

std::optional<LogEntry> LogEntry::parse(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (true) {
    auto bar = line.find('|', start);
    // With no further bar the length is npos and the field takes the rest of the line.
    fields.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  if (fields.size() < 6) return std::nullopt;
  // Extra separators: the destination takes them, between the name and the last two fields.
  std::size_t extra = fields.size() - 6;
  // For "t|id|app|a|b|443|v" there are seven fields and `extra` is 1: the destination becomes
  // "a|b", the port is field 5 and the verdict field 6.
  std::string destination(fields[3]);
  for (std::size_t i = 0; i < extra; ++i) destination += "|" + std::string(fields[4 + i]);
  return LogEntry{std::string(fields[0]),         std::string(fields[1]),
                  std::string(fields[2]),         destination,
                  std::string(fields[4 + extra]), std::string(fields[5 + extra])};
}

std::vector<std::string_view> lastLines(std::string_view text, std::size_t count) {
  std::vector<std::string_view> result;
  if (count == 0) return result;
  // Only complete lines: a line still being appended has no line feed yet.
  auto end = text.rfind('\n');
  if (end == std::string_view::npos) return result;
  text = text.substr(0, end);
  while (result.size() < count) {
    auto start = text.rfind('\n');
    // The walk goes backwards, so each line is put in front. "a\nb\nc" with a count of 2 drops the
    // unfinished "c", finds "b", then "a", and returns "a", "b".
    result.insert(result.begin(), text.substr(start == std::string_view::npos ? 0 : start + 1));
    if (start == std::string_view::npos) break;
    text = text.substr(0, start);
  }
  return result;
}

}  // namespace velto::companion
