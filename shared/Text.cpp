#include "shared/Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace velto::shared {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  if (isAscii(text)) {
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), text.size()));
  unicode.toLower(icu::Locale::getRoot());
  out.clear();
  unicode.toUTF8String(out);
  return out;
}

bool isTrimmableSpace(char32_t codePoint) {
  if (codePoint == U' ' || codePoint == U'\t') return true;
  return codePoint >= 0x80 && u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

namespace {

// Length in bytes of the trimmable space that starts at `offset`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t offset) {
  auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) return (byte == ' ' || byte == '\t') ? 1 : 0;
  int32_t next = static_cast<int32_t>(offset);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()),
          c);
  return c >= 0 && isTrimmableSpace(static_cast<char32_t>(c)) ? next - offset : 0;
}

// Length in bytes of the trimmable space that ends at `end`, or 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
  auto byte = static_cast<unsigned char>(text[end - 1]);
  if (byte < 0x80) return (byte == ' ' || byte == '\t') ? 1 : 0;
  int32_t start = static_cast<int32_t>(end);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, start, c);
  return c >= 0 && isTrimmableSpace(static_cast<char32_t>(c)) ? end - start : 0;
}

}  // namespace

std::string_view trimmedSpaces(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end) {
    std::size_t n = spaceAt(text.substr(0, end), begin);
    if (n == 0) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t n = spaceBefore(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velto::shared
