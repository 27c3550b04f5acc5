// parseQuery and makeResponse read bytes that any local program or upstream server controls.
// Besides crashes, each input checks that a reply agrees with the parse of its query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "namesieve/dns/DNSMessage.h"
#include "shared/Text.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::namesieve;
  const std::span<const std::uint8_t> message(data, size);
  const auto query = DNSMessage::parseQuery(message);
  const auto rcode = static_cast<std::uint8_t>(size % 16);
  const bool authoritative = size % 2 == 1;
  const auto reply = DNSMessage::makeResponse(message, rcode, authoritative);
  require(query.has_value() == reply.has_value());
  if (!query) return 0;

  const auto [start, end] = query->questionSectionRange;
  require(start == 12 && end >= 17 && static_cast<std::size_t>(end) <= size);
  require(query->transactionID == (data[0] << 8 | data[1]));
  require(query->qtype == (data[end - 4] << 8 | data[end - 3]));
  // The name is the plain definition: labels joined with ".", then lower-cased as a whole.
  std::string joined;
  for (std::size_t p = 12; data[p] != 0; p += 1 + data[p]) {
    if (!joined.empty()) joined += '.';
    joined.append(reinterpret_cast<const char*>(data + p + 1), data[p]);
  }
  require(query->name == velto::shared::lowercased(joined));

  const std::vector<std::uint8_t>& r = *reply;
  require(r.size() == static_cast<std::size_t>(end) + (query->hadEDNS0 ? 11 : 0));
  require(r[0] == data[0] && r[1] == data[1]);
  require((r[2] & 0x80) != 0 && (r[2] & 0x02) == 0 && (r[2] & 0x01) == (data[2] & 0x01));
  require(((r[2] & 0x04) != 0) == authoritative);
  require(r[3] == (0x80 | rcode));
  require(r[4] == 0 && r[5] == 1 && r[6] == 0 && r[7] == 0 && r[8] == 0 && r[9] == 0);
  require(r[10] == 0 && r[11] == (query->hadEDNS0 ? 1 : 0));
  for (std::ptrdiff_t i = start; i < end; ++i) require(r[i] == data[i]);

  // A reply is not a query; with QR cleared it parses to the same question.
  require(!DNSMessage::parseQuery(r));
  auto asQuery = r;
  asQuery[2] &= 0x7F;
  const auto again = DNSMessage::parseQuery(asQuery);
  require(again && again->name == query->name && again->qtype == query->qtype &&
          again->questionSectionRange == query->questionSectionRange &&
          again->hadEDNS0 == query->hadEDNS0);
  return 0;
}
