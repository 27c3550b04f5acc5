#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/rules/LowercasedText.h"

// Address lists: single addresses, IPv4 blocks in prefix notation, and any other text, which
// matches only itself. Serves the IP blocklist and the address destinations of rules. Every
// operation is pure and may run on any thread at once.
namespace velto::flowsieve::IPMatcher {

struct V4Block {
  std::uint32_t network = 0;  // already masked
  std::uint32_t mask = 0;
  bool operator==(const V4Block&) const = default;
};

class Address;

// A compiled list; a plain value. Addresses are 32-bit numbers with the first dotted octet in the
// most significant byte.
struct Compiled {
  // Lower-cased entries that match by exact text: addresses without a prefix, IPv6 text and every
  // entry that is not a well-formed IPv4 block. Looked up by string_view without a copy.
  absl::flat_hash_set<std::string> exact;
  // The IPv4 blocks in input order.
  std::vector<V4Block> v4;

  static const Compiled empty;

  bool operator==(const Compiled& other) const { return exact == other.exact && v4 == other.v4; }

 private:
  friend Compiled compile(const std::vector<std::string>& entries);
  friend bool matches(const Address& address, const Compiled& compiled);

  // Lists with at least this many blocks also get the bucket table (256 KiB).
  static constexpr std::size_t kBucketThreshold = 1024;

  void buildIndex();
  bool blocksHold(std::uint32_t address) const;

  // The union of v4 as sorted, disjoint closed ranges. Whether any block holds an address is
  // whether the union does, so a binary search here gives the linear scan's answer.
  struct Range {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<Range> index_;
  // For large lists: buckets_[t] is the first range that starts at or above t << 16, so an
  // address's search is confined to the few ranges that start in its own /16.
  std::vector<std::uint32_t> buckets_;
};

// An address prepared once for matching against many lists: lower-cased for the exact entries
// (without allocating for short ASCII text) and parsed as IPv4 for the blocks. Neither copied
// nor moved, as it holds its lower-cased text in place.
class Address {
 public:
  explicit Address(std::string_view text);

  std::string_view lowered() const { return lowered_.view(); }
  std::optional<std::uint32_t> v4() const { return v4_; }

 private:
  LowercasedText lowered_;
  std::optional<std::uint32_t> v4_;
};

// A dotted quad of exactly four parts, each a decimal number below 256 with an optional sign
// ("-" only before zeros), leading zeros allowed and meaning nothing (010 is ten); no spaces.
std::optional<std::uint32_t> parseIPv4(std::string_view text);

// One entry per element, in order. Each is trimmed (space, tab, Unicode space separators; never
// line breaks or carriage returns); empty entries and entries starting with "#" are skipped;
// "address/prefix" with a dotted quad and a prefix of 0 to 32 is a block; everything else goes
// to exact, lower-cased and whole. Never fails.
Compiled compile(const std::vector<std::string>& entries);

// Whether the address text (as the flow gave it: not trimmed) is in the list: its lower-cased
// text is an exact entry, or it parses as a dotted quad inside a block. IPv6 text, IPv4-mapped
// forms included, can only match an exact entry.
bool matches(std::string_view address, const Compiled& compiled);
bool matches(const Address& address, const Compiled& compiled);

}  // namespace velto::flowsieve::IPMatcher
