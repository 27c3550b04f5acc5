/*
 * Checks, trims, shortens and lower-cases UTF-8 text. ASCII is settled from the bytes alone, and
 * ICU is used for the rest. The functions that return a view point into the caller's text, which
 * must outlive the result; lowercased builds a new string.
 */
#include "shared/Text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace velto::shared {

bool isAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string_view applicationName(std::string_view identifier) {
  const char separator = identifier.starts_with('/') ? '/' : '.';
  // "org.example.Mail" gives "Mail". An identifier that ends in its separator, such as
  // "/opt/tool/", gives an empty name.
  const auto last = identifier.rfind(separator);
  return last == std::string_view::npos ? identifier : identifier.substr(last + 1);
}

std::string_view withoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  return text;
}

bool isValidUtf8(std::string_view text) { return validUtf8Length(text) == text.size(); }

std::size_t validUtf8Length(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset >= 8) {
      std::uint64_t word;
      // memcpy reads eight bytes at any alignment. The mask picks the top bit of each byte, so
      // zero means all eight are ASCII, whatever the byte order.
      std::memcpy(&word, bytes + offset, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {
        offset += 8;
        continue;
      }
    }
    if (bytes[offset] < 0x80) {
      ++offset;
      continue;
    }
    // One sequence is at most four bytes; decoding in a small window keeps ICU's 32-bit indexes
    // valid for texts of any size.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, length - offset));
    std::int32_t next = 0;
    UChar32 codePoint;
    U8_NEXT(bytes + offset, next, window, codePoint);
    // ICU reports an ill-formed sequence as a negative code point. The offset has not moved yet,
    // so "ab" followed by 0xFF returns 2. A sequence cut off by the end of the text is caught
    // likewise, as the window shrinks to the bytes left.
    if (codePoint < 0) return offset;
    offset += static_cast<std::size_t>(next);
  }
  return offset;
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
  // toUTF8String appends, and out still holds the original text, so it must be emptied first.
  out.clear();
  unicode.toUTF8String(out);
  return out;
}

bool isTrimmableSpace(char32_t codePoint) {
  if (codePoint == U' ' || codePoint == U'\t') return true;
  // U+00A0 and U+3000 pass; U+2028 is a line separator in Unicode and does not.
  return codePoint >= 0x80 && u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

namespace {

// Length in bytes of the trimmable space that starts at `offset`, or 0.
std::size_t spaceAt(std::string_view text, std::size_t offset) {
  auto byte = static_cast<unsigned char>(text[offset]);
  if (byte < 0x80) return (byte == ' ' || byte == '\t') ? 1 : 0;
  int32_t next = static_cast<int32_t>(offset);
  UChar32 c;
  // next moves past the whole character, so the difference is its length: U+3000 gives 3.
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), next, static_cast<int32_t>(text.size()),
          c);
  return c >= 0 && isTrimmableSpace(static_cast<char32_t>(c)) ? next - offset : 0;
}

// Length in bytes of the trimmable space that ends at `end`, or 0.
std::size_t spaceBefore(std::string_view text, std::size_t end) {
  // end must be above zero. In UTF-8 a byte below 0x80 is a whole character, so the last byte
  // alone decides; otherwise U8_PREV steps back to the character's start.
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
  // begin is the lower bound, so text made up of spaces ends empty. For tab, space, "a", U+00A0
  // (five bytes), begin stops at 2 and end drops from 5 to 3, leaving "a".
  while (end > begin) {
    std::size_t n = spaceBefore(text.substr(begin), end - begin);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace velto::shared
