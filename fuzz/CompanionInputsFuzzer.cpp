// What the companion reads from people and other programs: pasted host lists, typed addresses,
// log lines and a rules file someone else wrote. Checks that every name taken is one a normalised
// list keeps as it is, that an address entry is a fixed point of normalisation, that a log line
// keeps its time and verdict fields free of "|", and that a rules file the companion can read
// comes back from its own encoding unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "companion/AddressEntry.h"
#include "companion/HostNames.h"
#include "companion/LogFeed.h"
#include "companion/RuleBook.h"
#include "flowsieve/rules/RuleDocuments.h"

namespace {

using namespace velto::companion;

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto imported = importHostList(text);
  for (const auto& name : imported.names) {
    std::string why;
    require(normalizedHostName(name, why) == std::optional<std::string>(name));
  }

  std::string why;
  if (auto entry = normalizedAddressEntry(text, why)) {
    std::string again;
    require(normalizedAddressEntry(*entry, again) == entry);
  } else {
    require(!why.empty());
  }

  if (auto line = LogEntry::parse(text)) {
    require(line->time.find('|') == std::string::npos);
    require(line->verdict.find('|') == std::string::npos);
  }

  if (auto book = RuleBook::decode(text)) {
    std::string encoded = book->encode();
    auto again = RuleBook::decode(encoded);
    require(again.has_value());
    require(again->encode() == encoded);
    require(velto::flowsieve::decodeRules(encoded).has_value());
  }
  return 0;
}
