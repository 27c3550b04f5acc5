// The IP blocklist file is written by the GUI's user. Any lines must compile, and every address
// must get the answer of the definition: its lower-cased text is an exact entry, or it parses
// as a dotted quad that some block, tried one by one, holds.
//
// Input: the first line is the address to try; the rest are the list's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "flowsieve/rules/IPMatcher.h"
#include "shared/Text.h"

namespace {

using namespace velto::flowsieve;

void check(bool condition) {
  if (!condition) std::abort();
}

bool definition(std::string_view address, const IPMatcher::Compiled& compiled) {
  if (compiled.exact.contains(velto::shared::lowercased(address))) return true;
  auto v4 = IPMatcher::parseIPv4(address);
  if (!v4) return false;
  for (const auto& block : compiled.v4) {
    if ((*v4 & block.mask) == block.network) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto newline = text.find('\n');
  std::string_view address = text.substr(0, newline);
  std::vector<std::string> entries;
  while (newline != std::string_view::npos) {
    text.remove_prefix(newline + 1);
    newline = text.find('\n');
    entries.emplace_back(text.substr(0, newline));
  }

  auto compiled = IPMatcher::compile(entries);
  check(compiled.v4.size() + compiled.exact.size() <= entries.size());
  for (const auto& block : compiled.v4) check((block.network & block.mask) == block.network);
  check(IPMatcher::matches(address, compiled) == definition(address, compiled));
  // The first address and the last address of every block, and one past each.
  for (const auto& block : compiled.v4) {
    for (std::uint32_t probe : {block.network, block.network | ~block.mask,
                                (block.network | ~block.mask) + 1, block.network - 1}) {
      std::string dotted = std::to_string(probe >> 24) + "." + std::to_string((probe >> 16) & 255) +
                           "." + std::to_string((probe >> 8) & 255) + "." +
                           std::to_string(probe & 255);
      check(IPMatcher::matches(dotted, compiled) == definition(dotted, compiled));
    }
  }
  return 0;
}
