// DNS answers come from any server on the network. The parser must stay inside the message, end
// on every pointer chain, and give names that name one domain: lower case, printable, no empty
// label. What it gives must go into the host-name table and come back out unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/linux/filter/DNSAnswer.h"
#include "platform/linux/filter/HostNameTable.h"

namespace {

using velto::platform::DNSAnswer;
using velto::platform::HostNameTable;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto answer = DNSAnswer::parse(bytes);
  check(answer == DNSAnswer::parse(bytes));
  if (!answer) return 0;

  const auto& name = answer->question;
  check(!name.empty() && name.size() <= 253);
  check(name.front() != '.' && name.back() != '.' && name.find("..") == std::string::npos);
  check(std::all_of(name.begin(), name.end(),
                    [](char c) { return c > 0x20 && c < 0x7f && !(c >= 'A' && c <= 'Z'); }));
  check(!answer->addresses.empty() &&
        answer->addresses.size() <= static_cast<std::size_t>(DNSAnswer::kMaxRecords));
  for (const auto& address : answer->addresses) check(address.ttl <= 0x7fffffffu);

  HostNameTable table;
  velto::platform::ProcessToken receiver{.pid = 1};
  auto now = HostNameTable::Clock::now();
  table.record(receiver, *answer, now);
  for (const auto& address : answer->addresses)
    check(table.nameFor(receiver, address.bytes, now) == name);
  return 0;
}
