// parseQuery, makeResponse and makeRefusal read bytes that any local program controls. Besides
// crashes, each input checks that every message gets exactly one outcome and that a reply agrees
// with the parse of its query: the name decided on is the one the reply's plain question spells,
// and the reply built from that parse is the reply built from the bytes.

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

// The name by the plain definition: labels joined with "." and lower-cased as a whole when they
// are UTF-8, else only A-Z lower-cased.
std::string plainName(const std::vector<std::uint8_t>& r, std::size_t& p) {
  std::string joined;
  for (; r[p] != 0; p += 1 + r[p]) {
    require(r[p] <= 63);
    if (!joined.empty()) joined += '.';
    joined.append(reinterpret_cast<const char*>(r.data() + p + 1), r[p]);
  }
  ++p;
  if (velto::shared::isValidUtf8(joined)) return velto::shared::lowercased(joined);
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return joined;
}

void checkRefusal(std::span<const std::uint8_t> message) {
  const auto refusal = velto::namesieve::DNSMessage::makeRefusal(message);
  const std::size_t size = message.size();
  require(refusal.has_value() == (size >= 12 && (message[2] & 0x80) == 0));
  if (!refusal) return;
  const std::vector<std::uint8_t>& r = *refusal;
  require(r.size() == 12 && r[0] == message[0] && r[1] == message[1]);
  require(r[2] == (0x80 | (message[2] & 0x79)));
  require(r[3] == (0x80 | ((message[2] & 0x78) == 0 ? 1 : 4)));
  for (std::size_t i = 4; i < 12; ++i) require(r[i] == 0);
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
  checkRefusal(message);
  if (!query) return 0;

  const auto [start, end] = query->questionSectionRange;
  require(start == 12 && end >= 17 && static_cast<std::size_t>(end) <= size);
  require(query->transactionID == (data[0] << 8 | data[1]));
  require(query->qtype == (data[end - 4] << 8 | data[end - 3]));

  // The sessions build it from the query already read: the same bytes.
  require(DNSMessage::makeResponse(message, *query, rcode, authoritative) == reply);

  const std::vector<std::uint8_t>& r = *reply;
  require(r[0] == data[0] && r[1] == data[1]);
  require((r[2] & 0x80) != 0 && (r[2] & 0x02) == 0 && (r[2] & 0x01) == (data[2] & 0x01));
  require(((r[2] & 0x04) != 0) == authoritative);
  require(r[3] == (0x80 | rcode));
  require(r[4] == 0 && r[5] == 1 && r[6] == 0 && r[7] == 0 && r[8] == 0 && r[9] == 0);
  require(r[10] == 0 && r[11] == (query->hadEDNS0 ? 1 : 0));
  // The reply's question is written out without pointers, at most 255 bytes of name, and spells
  // the name that was decided on; QTYPE and QCLASS as received.
  std::size_t p = 12;
  require(plainName(r, p) == query->name);
  require(p - 12 <= 255);
  for (std::size_t i = 0; i < 4; ++i) require(r[p + i] == data[end - 4 + i]);
  require(r.size() == p + 4 + (query->hadEDNS0 ? 11 : 0));
  // A question without a pointer is echoed byte for byte.
  if (p + 4 == static_cast<std::size_t>(end)) {
    for (std::ptrdiff_t i = start; i < end; ++i) require(r[i] == data[i]);
  }

  // A reply is not a query; with QR cleared it parses to the same question.
  require(!DNSMessage::parseQuery(r));
  auto asQuery = r;
  asQuery[2] &= 0x7F;
  const auto again = DNSMessage::parseQuery(asQuery);
  require(again && again->name == query->name && again->qtype == query->qtype &&
          again->questionSectionRange.end == static_cast<std::ptrdiff_t>(p + 4) &&
          again->hadEDNS0 == query->hadEDNS0);
  return 0;
}
