/*
 * Turns pasted block lists into host names that compare equal as text. importHostList walks the
 * text line by line, sorts out comments, ad-block rules and hosts-file lines by their shape, and
 * hands what may be a name to its `take` step. There normalizedHostName brings the candidate into
 * one form, and the later checks for addresses, the machine's own names and repeats rely on that
 * form. A refused line or name is recorded with its reason and the import goes on.
 */
#include "companion/HostNames.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "namesieve/lists/BlocklistLines.h"
#include "shared/Text.h"

namespace velto::companion {

namespace {

// The messages in normalizedHostName spell out both limits as text, so a change here needs a
// change there.
constexpr std::size_t kLongestName = 253;
constexpr std::size_t kLongestLabel = 63;

// Names a hosts file gives the machine itself; blocking them would break the machine.
constexpr std::array<std::string_view, 10> kOwnNames = {
    "localhost",    "localhost.localdomain", "local",           "broadcasthost", "ip6-localhost",
    "ip6-loopback", "ip6-localnet",          "ip6-mcastprefix", "ip6-allnodes",  "ip6-allrouters"};

// Compared as text with the first word of a line, so another spelling of the same address does not
// match.
constexpr std::array<std::string_view, 7> kHostsAddresses = {
    "0.0.0.0", "127.0.0.1", "::", "::1", "0", "255.255.255.255", "fe80::1%lo0"};

// Knows lower case only: the name must be lower-cased before its bytes are tested.
bool isLabelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The words are views into `line` and last no longer than its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> result;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave `i` equal to `start`, so they add no empty word.
    if (i > start) result.push_back(line.substr(start, i - start));
  }
  return result;
}

}  // namespace

std::optional<std::string> normalizedHostName(std::string_view text, std::string& why) {
  std::string name = shared::lowercased(shared::trimmedSpaces(text));
  while (!name.empty() && name.back() == '.') name.pop_back();
  // Text made only of dots also ends up here, since the dots were just taken off.
  if (name.empty()) {
    why = "empty name";
    return std::nullopt;
  }
  // Tested before the byte loop, which would otherwise complain about a single byte out of a
  // longer character.
  if (!shared::isAscii(name)) {
    why = "not ASCII: give the name in its xn-- form";
    return std::nullopt;
  }
  if (name.size() > kLongestName) {
    why = "longer than 253 characters";
    return std::nullopt;
  }
  std::size_t labelStart = 0;
  // Runs one step past the end so that the last label is measured too. In "a..b" the dot at 1
  // closes a label of length 1 and sets labelStart to 2; the dot at 2 then finds length 0 and the
  // name is refused.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      std::size_t length = i - labelStart;
      if (length == 0) {
        why = "empty label";
        return std::nullopt;
      }
      if (length > kLongestLabel) {
        why = "label longer than 63 characters";
        return std::nullopt;
      }
      labelStart = i + 1;
    } else if (!isLabelByte(name[i])) {
      why = std::string("character '") + name[i] + "' is not allowed in a host name";
      return std::nullopt;
    }
  }
  return name;
}

HostListImport importHostList(std::string_view text) {
  HostListImport result;
  std::unordered_set<std::string> seen;
  std::size_t number = 0;
  // `number` is captured by reference, so each record carries the line being read at that moment.
  auto skip = [&](std::string_view line, std::string reason) {
    result.skipped.push_back({number, std::string(line), std::move(reason)});
  };
  // Records the whole line, not the candidate, so a hosts-file line with two bad names gives two
  // records with the same number and text.
  auto take = [&](std::string_view line, std::string_view candidate) {
    std::string why;
    auto name = normalizedHostName(candidate, why);
    if (!name) return skip(line, why);
    // Catches dotted addresses and bare numbers; one with colons has already failed on its
    // characters.
    if (name->find_first_not_of("0123456789.") == std::string::npos)
      return skip(line, "an address, not a name (addresses go on the IP blocklist)");
    if (std::find(kOwnNames.begin(), kOwnNames.end(), *name) != kOwnNames.end())
      return skip(line, "the machine's own name");
    // Works on the normalized name, so "Ads.Net" and "ads.net." count as one name and one repeat.
    if (!seen.insert(*name).second) {
      ++result.repeated;
      return;
    }
    result.names.push_back(std::move(*name));
  };
  namesieve::BlocklistLines::forEachLine(
      shared::withoutByteOrderMark(text), [&](std::string_view raw) {
        // Counted before any return, so passed-over lines count and the numbers match the pasted
        // text.
        ++number;
        if (!shared::isValidUtf8(raw)) return skip(raw, "not UTF-8 text");
        std::string_view line = shared::trimmedSpaces(raw);
        if (line.empty() || line.front() == '#' || line.front() == '!' || line.front() == '[')
          return;
        if (line.starts_with("@@")) return skip(line, "an exception rule (it allows, not blocks)");
        if (line.starts_with("||")) {
          std::string_view rest = line.substr(2);
          auto caret = rest.find('^');
          if (caret == std::string_view::npos) return skip(line, "an ad-block rule without \"^\"");
          // Only the end of the line or a "|" may follow the caret: "||a.b^" and "||a.b^|" are
          // taken, "||a.b^$x" is not.
          if (caret + 1 != rest.size() && rest[caret + 1] != '|')
            return skip(line, "an ad-block rule with options or a path");
          return take(line, rest.substr(0, caret));
        }
        // A "#" starts a comment only after a blank; "a#b" stays whole and is refused for its
        // character.
        auto hash = line.find(" #");
        if (hash == std::string_view::npos) hash = line.find("\t#");
        if (hash != std::string_view::npos) line = shared::trimmedSpaces(line.substr(0, hash));
        auto parts = words(line);
        if (parts.size() > 1) {
          if (std::find(kHostsAddresses.begin(), kHostsAddresses.end(), parts[0]) ==
              kHostsAddresses.end())
            return skip(line, "a hosts-file line that sends names to a real address");
          // Names are judged one by one, so a refused name does not cost the line its others.
          for (std::size_t i = 1; i < parts.size(); ++i) take(line, parts[i]);
          return;
        }
        if (line.starts_with("*.")) return skip(line, "a wildcard (list the name itself)");
        if (line.find('/') != std::string_view::npos)
          return skip(line, "a URL or path, not a name");
        take(line, line);
      });
  return result;
}

}  // namespace velto::companion
