/*
 * Compiles address entries into a set of exact texts and a searchable index of IPv4 blocks, then
 * tests addresses against both. compile sorts each entry into one of the two and must finish with
 * buildIndex, since block lookups read the index and not v4. An Address holds both forms of the
 * tested text, and matches tries the exact text before the blocks.
 */
#include "flowsieve/rules/IPMatcher.h"

#include <algorithm>

#include "flowsieve/rules/AbslKey.h"
#include "shared/Text.h"

namespace velto::flowsieve::IPMatcher {

const Compiled Compiled::empty{};

namespace {

// A prefix length: an optional sign, then ASCII digits only, from 0 to 32 ("-0" is 0). Anything
// else, overflow included, is no prefix.
std::optional<std::uint32_t> parsePrefix(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps value at 329 or less, so a long run of digits cannot
    // overflow. Leading zeros pass: "0024" is 24.
    if (value > 32) return std::nullopt;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::uint32_t maskOf(std::uint32_t prefix) {
  // Prefix 0 has its own case because shifting a 32-bit value by 32 is undefined. Prefix 24 gives
  // 0xFFFFFF00.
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
  // One pass: four pieces joined by single dots, each an optional sign and one or more digits,
  // below 256, "-" only before zeros.
  std::uint32_t value = 0;
  std::size_t i = 0;
  for (int part = 1;; ++part) {
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t start = i;
    std::uint32_t octet = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      octet = octet * 10 + static_cast<std::uint32_t>(text[i] - '0');
      if (octet > 255) return std::nullopt;
    }
    if (i == start || (negative && octet != 0)) return std::nullopt;
    value = (value << 8) | octet;
    if (part == 4) return i == text.size() ? std::optional(value) : std::nullopt;
    if (i == text.size() || text[i] != '.') return std::nullopt;
    ++i;
  }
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

  compiled.buildIndex();
  return compiled;
}

// Expects index_ and buckets_ to be empty, as ranges are appended to what is there.
void Compiled::buildIndex() {
  index_.reserve(v4.size());
  for (const V4Block& block : v4) {
    index_.push_back({.first = block.network, .last = block.network | ~block.mask});
  }
  std::sort(index_.begin(), index_.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (const Range& range : index_) {
    // Merges overlapping and touching ranges. `last + 1` wraps only when last is the top address,
    // and then every later range lies inside it.
    Range* previous = kept > 0 ? &index_[kept - 1] : nullptr;
    if (previous && (previous->last == UINT32_MAX || range.first <= previous->last + 1)) {
      previous->last = std::max(previous->last, range.last);
    } else {
      index_[kept++] = range;
    }
  }
  index_.resize(kept);
  index_.shrink_to_fit();

  if (v4.size() < kBucketThreshold) return;
  buckets_.resize((std::size_t{1} << 16) + 1);
  // Ranges are sorted by first, so next only moves forward and one pass fills the table. The extra
  // last entry gives the top bucket an end.
  std::size_t next = 0;
  for (std::uint32_t top = 0; top < (1u << 16); ++top) {
    while (next < index_.size() && index_[next].first < (top << 16)) ++next;
    buckets_[top] = static_cast<std::uint32_t>(next);
  }
  buckets_.back() = static_cast<std::uint32_t>(index_.size());
}

bool Compiled::blocksHold(std::uint32_t address) const {
  auto begin = index_.begin();
  auto end = index_.end();
  if (!buckets_.empty()) {
    // Ranges before the bucket start below the address's /16, ranges after it above, so the
    // search within it ends where a search of the whole index would.
    begin = index_.begin() + buckets_[address >> 16];
    end = index_.begin() + buckets_[(address >> 16) + 1];
  }
  auto after = std::upper_bound(begin, end, address, [](std::uint32_t value, const Range& range) {
    return value < range.first;
  });
  return after != index_.begin() && address <= std::prev(after)->last;
}

bool matches(const Address& address, const Compiled& compiled) {
  if (compiled.exact.empty() && compiled.v4.empty()) return false;
  if (!compiled.exact.empty() && compiled.exact.contains(abslKey(address.lowered()))) return true;
  auto v4 = address.v4();
  return v4 && !compiled.v4.empty() && compiled.blocksHold(*v4);
}

bool matches(std::string_view address, const Compiled& compiled) {
  // Returns before the text is lower-cased and parsed, work that an empty list does not need.
  if (compiled.exact.empty() && compiled.v4.empty()) return false;
  return matches(Address(address), compiled);
}

}  // namespace velto::flowsieve::IPMatcher
