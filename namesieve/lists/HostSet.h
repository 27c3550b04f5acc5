#pragma once

#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velto::namesieve {

// A set of names built once and then only read, sized for blocklists of millions of names. The
// names lie one after another in a single buffer, each behind its length; the hash index holds
// only their offsets. That keeps a name at its own length plus about a dozen bytes, where a set
// of std::string would cost a 32-byte string, a heap block for names past 15 bytes and a slot of
// its own. Lookups take a string_view and never allocate.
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
  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  using Offset = std::uint64_t;

  std::string_view nameAt(Offset offset) const;
  Offset append(std::string_view name);

  struct Hash {
    using is_transparent = void;
    const HostSet* set;
    std::size_t operator()(std::string_view name) const;
    std::size_t operator()(Offset offset) const { return (*this)(set->nameAt(offset)); }
  };
  struct Equal {
    using is_transparent = void;
    const HostSet* set;
    bool operator()(Offset a, Offset b) const { return a == b; }
    bool operator()(std::string_view a, Offset b) const { return a == set->nameAt(b); }
    bool operator()(Offset a, std::string_view b) const { return set->nameAt(a) == b; }
  };

  // Each name as a LEB128 length followed by its bytes.
  std::string names_;
  absl::flat_hash_set<Offset, Hash, Equal> index_;
};

}  // namespace velto::namesieve
