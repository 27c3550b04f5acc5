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

constexpr std::size_t kHeaderSize = 12;

// Compression pointers followed in one name at most, as the answer reader allows.
constexpr int kMaxPointers = 16;

struct Query {
  std::uint16_t transactionID = 0;
  // The first question's labels joined with "." and lower-cased; "" for the root. Compression
  // pointers are followed: this is the name a server resolves. A name that is all UTF-8 gets the
  // full Unicode mapping; one with a label that is not UTF-8 keeps its bytes, with only A-Z
  // lower-cased, so that its parents still match the blocklist.
  std::string name;
  std::uint16_t qtype = 0;
  // From the end of the header to the end of the first question's QCLASS, as received.
  ByteRange questionSectionRange;
  // An OPT pseudo-record follows the first question directly.
  bool hadEDNS0 = false;

  bool operator==(const Query&) const = default;
};

// The ID and first question of a standard query, or nothing for anything else: a reply, another
// opcode, no question, a name with a forward or looping compression pointer (targets must lie
// strictly before the pointer, at most kMaxPointers of them), an extended label type, an
// over-long name, a truncated question. The rest of the message is never read.
std::optional<Query> parseQuery(std::span<const std::uint8_t> message);

// A reply with the query's ID and first question (letter case and QCLASS kept, the name written
// out without compression), no records but an OPT record of our own when the query had one.
// Nothing when the query does not parse.
std::optional<std::vector<std::uint8_t>> makeResponse(std::span<const std::uint8_t> query,
                                                      std::uint8_t rcode, bool authoritative);

// The same reply for a query already read: `parsed` is parseQuery's reading of `query`, whose
// header and question are not checked again. Nothing when they do not belong together.
std::optional<std::vector<std::uint8_t>> makeResponse(std::span<const std::uint8_t> query,
                                                      const Query& parsed, std::uint8_t rcode,
                                                      bool authoritative);

// The reply to a message that parseQuery rejects, so that nothing undecided goes upstream: the
// header alone (ID, OPCODE and RD kept, no question) with NOTIMP for an opcode other than QUERY
// and FORMERR for a standard query whose question cannot be read. Nothing for a message that
// gets no reply at all: one shorter than a header, or a response.
std::optional<std::vector<std::uint8_t>> makeRefusal(std::span<const std::uint8_t> message);

constexpr std::uint8_t kFormErr = 1;
constexpr std::uint8_t kNotImp = 4;

}  // namespace velto::namesieve::DNSMessage
