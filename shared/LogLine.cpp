#include "shared/LogLine.h"

#include "shared/DateFormat.h"

namespace velto::shared {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// Characters that some reader takes as the end of a line or that no reader shows: C0 controls,
// DEL, C1 controls (U+0085 is NEXT LINE) and the Unicode line and paragraph separators.
bool breaksLines(char32_t codePoint) {
  return codePoint < 0x20 || (codePoint >= 0x7F && codePoint <= 0x9F) || codePoint == 0x2028 ||
         codePoint == 0x2029;
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` and its code point, or 0
// when it is ill-formed (stray or truncated sequence, overlong form, surrogate, past U+10FFFF).
std::size_t decode(std::string_view bytes, char32_t& codePoint) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 0 || length > bytes.size()) return 0;
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i) & 0x3F);
  }
  constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return 0;
  }
  codePoint = value;
  return length;
}

// A field never ends its line: every line-breaking character becomes a space, and each byte
// that is not part of well-formed UTF-8 becomes U+FFFD, so that no reader decodes it as a break
// (in Latin-1, 0x85 is NEXT LINE) and strict UTF-8 readers still read the whole log.
void appendField(std::string& line, std::string_view field) {
  while (!field.empty()) {
    char32_t codePoint = 0;
    std::size_t length = decode(field, codePoint);
    if (length == 0) {
      line += kReplacementCharacter;
      length = 1;
    } else if (breaksLines(codePoint)) {
      line += ' ';
    } else {
      line.append(field.substr(0, length));
    }
    field.remove_prefix(length);
  }
}

}  // namespace

std::string LogLine::text() const {
  std::string line = internetDateTime(time);
  line.reserve(line.size() + applicationIdentifier.size() + applicationName.size() +
               destination.size() + verdict.size() + 16);
  line += '|';
  appendField(line, applicationIdentifier);
  line += '|';
  appendField(line, applicationName);
  line += '|';
  appendField(line, destination);
  line += '|';
  line += std::to_string(port);
  line += '|';
  appendField(line, verdict);
  line += '\n';
  return line;
}

}  // namespace velto::shared
