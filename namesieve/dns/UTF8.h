#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace velto::namesieve {

// True when `text` is well-formed UTF-8: no stray or truncated sequences, no over-long forms, no
// surrogates, nothing above U+10FFFF. ASCII runs are checked eight bytes at a time.
inline bool isValidUTF8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::size_t length = text.size();
  std::size_t offset = 0;
  while (offset < length) {
    if (length - offset >= 8) {
      std::uint64_t word;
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
    // One sequence is at most four bytes; decoding in a small window keeps ICU's 32-bit
    // indexes valid for texts of any size.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(4, length - offset));
    std::int32_t next = 0;
    UChar32 codePoint;
    U8_NEXT(bytes + offset, next, window, codePoint);
    if (codePoint < 0) return false;
    offset += static_cast<std::size_t>(next);
  }
  return true;
}

}  // namespace velto::namesieve
