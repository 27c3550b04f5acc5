#pragma once

#include <string>
#include <string_view>

// Text rules shared by the rules, the lists and the DNS codec. Input is UTF-8.
namespace velto::shared {

// Full Unicode lower-case mapping in the root locale (so "İ" becomes "i̇" and "ẞ" becomes "ß").
// ASCII text never reaches ICU. Ill-formed UTF-8 sequences come out as U+FFFD.
std::string lowercased(std::string_view text);

// True for the space, the tab and every other Unicode space separator (category Zs). Line
// breaks and carriage returns are not spaces here.
bool isTrimmableSpace(char32_t codePoint);

// Drops leading and trailing space, tab and Zs characters. Never splits a multi-byte sequence.
std::string_view trimmedSpaces(std::string_view text);

bool isAscii(std::string_view text);

// True when the bytes are well-formed UTF-8: no stray or truncated sequences, no overlong forms,
// no surrogates, nothing past U+10FFFF. ASCII runs are checked eight bytes at a time.
bool isValidUtf8(std::string_view text);

}  // namespace velto::shared
