#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::companion {

// A host name as the host lists hold it: lower case, no trailing dot, ASCII letters, digits, "-"
// and "_" in labels of 1 to 63 bytes, at most 253 bytes in all. Names outside ASCII must be
// given in their "xn--" form, since queries carry that form and NameSieve compares text. Nothing
// (with the reason in `why`) for anything else.
std::optional<std::string> normalizedHostName(std::string_view text, std::string& why);

// What a pasted list yields: the formats people copy from hosts files and ad-block lists.
struct HostListImport {
  struct Skipped {
    std::size_t line = 0;  // from 1
    std::string text;
    std::string reason;
  };
  std::vector<std::string> names;  // in order, each once
  std::vector<Skipped> skipped;
  std::size_t repeated = 0;  // names given again within the text
};

// Per line: "#" and "!" comments, "[Adblock ...]" headers and blank lines are passed over; a
// hosts-file line ("0.0.0.0 name", "127.0.0.1 name other", "::1 name", a "#" comment after it)
// gives its names, except the machine's own (localhost and the like); "||name^" gives the name,
// unless options ("$...") or an exception ("@@") make it mean something else; a plain name gives
// itself. Anything else is skipped with its reason.
HostListImport importHostList(std::string_view text);

}  // namespace velto::companion
