#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::companion {

// An entry of "ip-blocklist.txt" in the form FlowSieve matches: an IPv4 address in plain dotted
// decimal, an IPv4 block "address/prefix" (0 to 32, the address masked to the block), or an IPv6
// address in the text FlowSieve gives a connection's address (lower case, the longest run of two
// or more zero groups shortened to "::", IPv4-mapped addresses ending in dotted decimal).
// FlowSieve compares IPv6 entries as text, so any other spelling would never match. Nothing
// (with the reason in `why`) for anything else.
std::optional<std::string> normalizedAddressEntry(std::string_view text, std::string& why);

}  // namespace velto::companion
