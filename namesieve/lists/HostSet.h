#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto::namesieve {

// A set of names built once and then only read, sized for blocklists of millions of names. The
// names lie one after another in a single buffer, each behind its length; the hash index holds
// one 8-byte word per name: the name's offset in the buffer and a few bits of its hash. That keeps
// a name at its own length plus about a dozen bytes, where a set of std::string would cost a
// 32-byte string, a heap block for names past 15 bytes and a slot of its own. Lookups take a
// string_view and never allocate; the hash bits in the word spare a lookup the trip to the buffer
// for names that only share the index's 7-bit tag with the one probed.
//
// Not copyable or movable: the index's hash and equality read the buffer through `this`. Building
// (insert) is not synchronised; publish a finished set as std::shared_ptr<const HostSet>, which
// any number of threads may read at once.
class HostSet {
 public:
  // Room for `expectedNames` names of `expectedBytes` bytes in all, so that no rehash or
  // reallocation happens while a list of that size is loaded.
  explicit HostSet(std::size_t expectedNames = 0, std::size_t expectedBytes = 0);

  HostSet(const HostSet&) = delete;
  HostSet& operator=(const HostSet&) = delete;

  // Adds the name; false when it was there already.
  bool insert(std::string_view name);

  bool contains(std::string_view name) const;

  // Whether any of `names` is in the set. All their probes start before the first is answered,
  // so the cache misses of a large set overlap instead of following one another.
  bool containsAny(std::span<const std::string_view> names) const;

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  // The low 40 bits: the offset of the name's entry in `names_` (so the buffer may reach 1 TiB);
  // the high 24 bits: the same bits of the name's hash.
  using Entry = std::uint64_t;
  static constexpr int kOffsetBits = 40;
  static constexpr Entry kOffsetMask = (Entry{1} << kOffsetBits) - 1;

  // A name with its hash worked out once, for a prefetch and the lookup that follows it.
  struct Key {
    std::string_view name;
    std::size_t hash;
  };

  static std::size_t hashOf(std::string_view name);
  Key keyOf(std::string_view name) const { return {name, hashOf(name)}; }
  std::string_view nameAt(Entry entry) const;
  Entry append(const Key& key);

  struct Hash {
    using is_transparent = void;
    const HostSet* set;
    std::size_t operator()(Entry entry) const { return hashOf(set->nameAt(entry)); }
    std::size_t operator()(const Key& key) const { return key.hash; }
  };
  struct Equal {
    using is_transparent = void;
    const HostSet* set;
    bool operator()(Entry a, Entry b) const { return a == b; }
    bool operator()(const Key& key, Entry entry) const { return set->matches(key, entry); }
    bool operator()(Entry entry, const Key& key) const { return set->matches(key, entry); }
  };
  bool matches(const Key& key, Entry entry) const {
    return (entry >> kOffsetBits) == (key.hash >> kOffsetBits) && nameAt(entry) == key.name;
  }

  // Each name as a LEB128 length followed by its bytes.
  std::string names_;
  absl::flat_hash_set<Entry, Hash, Equal> index_;
};

}  // namespace velto::namesieve
