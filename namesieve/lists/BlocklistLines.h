#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The line rules of the host blocklist and the allowlist. Input is valid UTF-8.
namespace velto::namesieve::BlocklistLines {

// Calls `visit(line)` for each line of `text`. Lines end at LF, CR, CR LF, NEL (U+0085), LINE
// SEPARATOR (U+2028) or PARAGRAPH SEPARATOR (U+2029); a text that ends with a separator has an
// empty last line.
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit);

// The entry that a line stands for: trimmed of spaces, tabs and other Unicode space separators,
// and lower-cased. Nothing for a blank line or a comment ("#" first). Nothing else is done: a
// trailing dot or a hosts-file address stays part of the entry. `scratch` holds the lower-cased
// text when it differs from the line; the result may point into either.
std::optional<std::string_view> entry(std::string_view line, std::string& scratch);

// Length of the line separator at `offset`, or 0 when there is none.
inline std::size_t separatorAt(std::string_view text, std::size_t offset) {
  const auto byte = static_cast<unsigned char>(text[offset]);
  const std::size_t left = text.size() - offset;
  switch (byte) {
    case '\n':
      return 1;
    case '\r':
      return left >= 2 && text[offset + 1] == '\n' ? 2 : 1;
    case 0xC2:  // NEL is C2 85
      return left >= 2 && static_cast<unsigned char>(text[offset + 1]) == 0x85 ? 2 : 0;
    case 0xE2:  // LINE SEPARATOR and PARAGRAPH SEPARATOR are E2 80 A8 and E2 80 A9
      return left >= 3 && static_cast<unsigned char>(text[offset + 1]) == 0x80 &&
                     (static_cast<unsigned char>(text[offset + 2]) & 0xFE) == 0xA8
                 ? 3
                 : 0;
    default:
      return 0;
  }
}

template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
  std::size_t lineStart = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t separator = separatorAt(text, offset);
    if (separator == 0) {
      ++offset;
      continue;
    }
    visit(text.substr(lineStart, offset - lineStart));
    offset += separator;
    lineStart = offset;
  }
  visit(text.substr(lineStart));
}

}  // namespace velto::namesieve::BlocklistLines
