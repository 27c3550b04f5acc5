#include "namesieve/lists/BlocklistLines.h"

#include <algorithm>

#include "shared/Text.h"

namespace velto::namesieve::BlocklistLines {

std::optional<std::string_view> entry(std::string_view line, std::string& scratch) {
  const std::string_view trimmed = shared::trimmedSpaces(line);
  // Lower-casing neither empties a text nor changes "#", so both tests come first.
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  // Most lines are lower-case ASCII already and need no copy.
  const auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (shared::isAscii(trimmed) && std::none_of(trimmed.begin(), trimmed.end(), isUpper)) {
    return trimmed;
  }
  scratch = shared::lowercased(trimmed);
  return std::string_view(scratch);
}

}  // namespace velto::namesieve::BlocklistLines
