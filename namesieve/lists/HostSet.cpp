/*
 * Stores names in one growing buffer and finds them through an index of packed words. An insert
 * hashes the name, lets the index look for an equal one, and only then writes length and bytes to
 * the buffer and stores the resulting word. A lookup goes the other way, from a word's offset back
 * to the name's bytes.
 */
#include "namesieve/lists/HostSet.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <algorithm>
#include <array>

namespace velto::namesieve {

HostSet::HostSet(std::size_t expectedNames, std::size_t expectedBytes)
    : index_(expectedNames, Hash{this}, Equal{this}) {
  // A length byte per name (two past 127 bytes) comes on top of the names themselves.
  names_.reserve(expectedBytes + expectedNames);
}

bool HostSet::insert(std::string_view name) {
  const Key key = keyOf(name);
  bool inserted = false;
  // The callback runs only when no equal name is present, so a duplicate leaves the buffer
  // untouched.
  index_.lazy_emplace(key, [&](const auto& construct) {
    inserted = true;
    construct(append(key));
  });
  return inserted;
}

bool HostSet::contains(std::string_view name) const { return index_.contains(keyOf(name)); }

bool HostSet::containsAny(std::span<const std::string_view> names) const {
  // Enough for a query name and its parents; longer lists go in rounds.
  constexpr std::size_t kRound = 8;
  std::array<Key, kRound> keys;
  while (!names.empty()) {
    const std::size_t count = std::min(names.size(), kRound);
    for (std::size_t i = 0; i < count; ++i) {
      keys[i] = keyOf(names[i]);
      index_.prefetch(keys[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (index_.contains(keys[i])) return true;
    }
    names = names.subspan(count);
  }
  return false;
}

std::size_t HostSet::hashOf(std::string_view name) {
  return absl::Hash<absl::string_view>{}(absl::string_view(name.data(), name.size()));
}

HostSet::Entry HostSet::append(const Key& key) {
  const Entry offset = names_.size();
  std::size_t length = key.name.size();
  // Seven bits a byte, lowest first, the top bit meaning more follow: 300 becomes 0xAC 0x02. An
  // empty name still gets its one zero byte.
  do {
    auto byte = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    names_.push_back(static_cast<char>(byte));
  } while (length != 0);
  names_.append(key.name);
  return offset | (static_cast<Entry>(key.hash) & ~kOffsetMask);
}

std::string_view HostSet::nameAt(Entry entry) const {
  const char* p = names_.data() + (entry & kOffsetMask);
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  // The view points into names_, so an insert that makes the buffer grow invalidates it.
  return std::string_view(p, length);
}

}  // namespace velto::namesieve
