#include "namesieve/lists/HostSet.h"

#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

namespace velto::namesieve {

HostSet::HostSet(std::size_t expectedNames, std::size_t expectedBytes)
    : index_(expectedNames, Hash{this}, Equal{this}) {
  // A length byte per name (two past 127 bytes) comes on top of the names themselves.
  names_.reserve(expectedBytes + expectedNames);
}

bool HostSet::insert(std::string_view name) {
  bool inserted = false;
  index_.lazy_emplace(name, [&](const auto& construct) {
    inserted = true;
    construct(append(name));
  });
  return inserted;
}

bool HostSet::contains(std::string_view name) const { return index_.contains(name); }

std::size_t HostSet::Hash::operator()(std::string_view name) const {
  return absl::Hash<absl::string_view>{}(absl::string_view(name.data(), name.size()));
}

HostSet::Offset HostSet::append(std::string_view name) {
  const Offset offset = names_.size();
  std::size_t length = name.size();
  do {
    auto byte = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    names_.push_back(static_cast<char>(byte));
  } while (length != 0);
  names_.append(name);
  return offset;
}

std::string_view HostSet::nameAt(Offset offset) const {
  const char* p = names_.data() + offset;
  std::size_t length = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(*p++);
    length |= static_cast<std::size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
  }
  return std::string_view(p, length);
}

}  // namespace velto::namesieve
