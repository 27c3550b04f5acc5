#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Just enough of the DNS wire format (RFC 1035) to decide on a query, and the header-only replies
// that NameSieve answers itself. Pure functions: safe on any thread at once.
namespace velto::namesieve::DNSMessage {

// Byte offsets [start, end) into a message.
struct ByteRange {
  std::ptrdiff_t start = 0;
  std::ptrdiff_t end = 0;

  bool operator==(const ByteRange&) const = default;
};

struct Query {
  std::uint16_t transactionID = 0;
  // The first question's labels as UTF-8, joined with "." and lower-cased; "" for the root.
  std::string name;
  std::uint16_t qtype = 0;
  // From the end of the header to the end of the first question's QCLASS.
  ByteRange questionSectionRange;
  // An OPT pseudo-record follows the first question directly.
  bool hadEDNS0 = false;

  bool operator==(const Query&) const = default;
};

// The ID and first question of a standard query, or nothing for anything else: a reply, another
// opcode, no question, a compressed or over-long name, a label that is not UTF-8, a truncated
// question. The rest of the message is never read.
std::optional<Query> parseQuery(std::span<const std::uint8_t> message);

// A reply with the query's ID and first question as received (letter case and QCLASS kept), no
// records but an OPT record of our own when the query had one. Nothing when the query does not
// parse.
std::optional<std::vector<std::uint8_t>> makeResponse(std::span<const std::uint8_t> query,
                                                      std::uint8_t rcode, bool authoritative);

}  // namespace velto::namesieve::DNSMessage
