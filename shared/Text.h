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

// The name people see for an application identifier: for an absolute path (an executable, as
// Linux programs are identified) its last component, "python3.11" for "/usr/bin/python3.11";
// otherwise the text after the last "." (a reverse-DNS identifier's last label), all of it when
// there is none.
std::string_view applicationName(std::string_view identifier);

// True when the bytes are well-formed UTF-8: no stray or truncated sequences, no overlong forms,
// no surrogates, nothing past U+10FFFF. ASCII runs are checked eight bytes at a time.
bool isValidUtf8(std::string_view text);
// Without a leading UTF-8 byte order mark, which editors may write and which would otherwise
// stick to the first line of a list.
std::string_view withoutByteOrderMark(std::string_view text);

// The length of the longest well-formed UTF-8 prefix: where the first ill-formed sequence starts.
std::size_t validUtf8Length(std::string_view text);

}  // namespace velto::shared
