#include "flowsieve/rules/IPMatcher.h"

#include <algorithm>

#include "flowsieve/rules/AbslKey.h"
#include "shared/Text.h"

namespace velto::flowsieve::IPMatcher {

const Compiled Compiled::empty{};

namespace {

// The general integer parser's rules: an optional sign, then one or more ASCII digits and nothing
// else. "-" gives a value only for zeros. Answers nothing for values above `limit`, which is how
// both overflow and out-of-range values are refused.
std::optional<std::uint64_t> parseDecimal(std::string_view text, std::uint64_t limit,
                                          bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return value;
}

std::optional<std::uint32_t> parseOctet(std::string_view text) {
  bool negative = false;
  auto value = parseDecimal(text, 255, negative);
  if (!value || (negative && *value != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// A prefix length from 0 to 32; "-0" is 0, and any other negative value is refused.
std::optional<std::uint32_t> parsePrefix(std::string_view text) {
  bool negative = false;
  auto value = parseDecimal(text, 32, negative);
  if (!value || (negative && *value != 0)) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::uint32_t maskOf(std::uint32_t prefix) {
  return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
}

std::optional<V4Block> parseBlock(std::string_view entry) {
  auto slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto address = parseIPv4(entry.substr(0, slash));
  auto prefix = parsePrefix(entry.substr(slash + 1));
  if (!address || !prefix) return std::nullopt;
  std::uint32_t mask = maskOf(*prefix);
  return V4Block{.network = *address & mask, .mask = mask};
}

}  // namespace

Address::Address(std::string_view text) : lowered_(text), v4_(parseIPv4(text)) {}

std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  std::uint32_t value = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    if ((part < 3) == (dot == std::string_view::npos)) return std::nullopt;
    auto piece = text.substr(0, dot);
    auto octet = parseOctet(piece);
    if (!octet) return std::nullopt;
    value = (value << 8) | *octet;
    text.remove_prefix(part < 3 ? dot + 1 : text.size());
  }
  return value;
}

Compiled compile(const std::vector<std::string>& entries) {
  Compiled compiled;
  for (const std::string& entry : entries) {
    std::string_view trimmed = shared::trimmedSpaces(entry);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    if (auto block = parseBlock(trimmed)) {
      compiled.v4.push_back(*block);
    } else {
      compiled.exact.insert(shared::lowercased(trimmed));
    }
  }

  auto& index = compiled.index_;
  index.reserve(compiled.v4.size());
  for (const V4Block& block : compiled.v4) {
    index.push_back({.first = block.network, .last = block.network | ~block.mask});
  }
  std::sort(index.begin(), index.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (const auto& range : index) {
    // Merges overlapping and touching ranges; `last + 1` cannot wrap unless last is the top
    // address, and then every later range is inside it anyway.
    if (kept > 0 &&
        (index[kept - 1].last == UINT32_MAX || range.first <= index[kept - 1].last + 1)) {
      index[kept - 1].last = std::max(index[kept - 1].last, range.last);
    } else {
      index[kept++] = range;
    }
  }
  index.resize(kept);
  index.shrink_to_fit();
  return compiled;
}

bool matches(const Address& address, const Compiled& compiled) {
  if (compiled.exact.empty() && compiled.v4.empty()) return false;
  if (!compiled.exact.empty() && compiled.exact.contains(abslKey(address.lowered()))) return true;
  auto v4 = address.v4();
  if (!v4) return false;
  const auto& index = compiled.index_;
  auto after =
      std::upper_bound(index.begin(), index.end(), *v4,
                       [](std::uint32_t value, const auto& range) { return value < range.first; });
  return after != index.begin() && *v4 <= std::prev(after)->last;
}

bool matches(std::string_view address, const Compiled& compiled) {
  if (compiled.exact.empty() && compiled.v4.empty()) return false;
  return matches(Address(address), compiled);
}

}  // namespace velto::flowsieve::IPMatcher
