#include "namesieve/dns/DNSMessage.h"

#include <cstring>
#include <string_view>

#include "shared/Text.h"

namespace velto::namesieve::DNSMessage {
namespace {

constexpr std::size_t kHeaderSize = 12;
// Label length bytes of 64 and more are compression pointers and extended label types.
constexpr std::uint8_t kMaxLabelLength = 63;
// A name's length bytes and labels together, with the terminating zero byte, fit in 255 bytes.
constexpr std::size_t kMaxNameBytes = 254;
constexpr std::uint16_t kTypeOPT = 41;
// Root owner name, TYPE OPT, a 4096-byte UDP payload, extended RCODE 0, version 0, DO = 0, no
// options. The query's own OPT values are not echoed.
constexpr std::uint8_t kOPTRecord[] = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00};

struct Layout {
  std::size_t questionEnd = 0;  // after QCLASS
  bool hadEDNS0 = false;
};

// The first question's labels joined with ".", ASCII letters already lower-cased.
struct Name {
  std::string text;
  bool isAscii = true;
};

// Lower-casing ASCII letters here already is safe for names that are not ASCII: the full mapping
// gives A-Z and a-z the same result and the same part in the one context rule of the root locale
// (a final sigma follows a cased letter either way).
void appendLabel(Name& name, const std::uint8_t* label, std::size_t length, bool isAscii) {
  if (!name.text.empty()) name.text.push_back('.');
  const std::size_t at = name.text.size();
  name.text.resize(at + length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<char>(label[i]);
    name.text[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name.isAscii = name.isAscii && isAscii;
}

// Checks the header and the first question; fills `name` when it is given.
std::optional<Layout> scan(std::span<const std::uint8_t> b, Name* name) {
  const std::size_t n = b.size();
  if (n < kHeaderSize) return std::nullopt;
  // QR = 0 and OPCODE = 0 leave the first flags byte below 8.
  if (b[2] >= 8) return std::nullopt;
  if (b[4] == 0 && b[5] == 0) return std::nullopt;
  const bool hasAdditional = b[10] != 0 || b[11] != 0;

  std::size_t p = kHeaderSize;
  std::size_t total = 0;
  for (;;) {
    if (p == n) return std::nullopt;
    const std::uint8_t length = b[p];
    if (length == 0) break;
    if (length > kMaxLabelLength) return std::nullopt;
    total += length + 1;
    if (total > kMaxNameBytes) return std::nullopt;
    if (p + 1 + length > n) return std::nullopt;
    const std::uint8_t* label = b.data() + p + 1;
    std::uint8_t highBits = 0;
    for (std::size_t i = 0; i < length; ++i) highBits |= label[i];
    const bool isAscii = highBits < 0x80;
    if (!isAscii &&
        !shared::isValidUtf8(std::string_view(reinterpret_cast<const char*>(label), length))) {
      return std::nullopt;
    }
    if (name != nullptr) appendLabel(*name, label, length, isAscii);
    p += 1 + length;
  }

  const std::size_t q = p + 1;
  const std::size_t e = q + 4;
  if (e > n) return std::nullopt;
  const bool hadEDNS0 =
      hasAdditional && n >= e + 3 && b[e] == 0 && (b[e + 1] << 8 | b[e + 2]) == kTypeOPT;
  return Layout{e, hadEDNS0};
}

}  // namespace

std::optional<Query> parseQuery(std::span<const std::uint8_t> message) {
  Name name;
  const auto layout = scan(message, &name);
  if (!layout) return std::nullopt;
  const std::size_t q = layout->questionEnd - 4;
  return Query{
      .transactionID = static_cast<std::uint16_t>(message[0] << 8 | message[1]),
      .name = name.isAscii ? std::move(name.text) : shared::lowercased(name.text),
      .qtype = static_cast<std::uint16_t>(message[q] << 8 | message[q + 1]),
      .questionSectionRange = {static_cast<std::ptrdiff_t>(kHeaderSize),
                               static_cast<std::ptrdiff_t>(layout->questionEnd)},
      .hadEDNS0 = layout->hadEDNS0,
  };
}

std::optional<std::vector<std::uint8_t>> makeResponse(std::span<const std::uint8_t> query,
                                                      std::uint8_t rcode, bool authoritative) {
  // The name is not needed here, only the checks and the question's extent.
  const auto layout = scan(query, nullptr);
  if (!layout) return std::nullopt;
  const std::size_t questionSize = layout->questionEnd - kHeaderSize;
  std::vector<std::uint8_t> reply(kHeaderSize + questionSize +
                                  (layout->hadEDNS0 ? sizeof kOPTRecord : 0));
  reply[0] = query[0];
  reply[1] = query[1];
  // QR = 1, the query's OPCODE and RD kept, AA as asked, TC = 0.
  reply[2] = static_cast<std::uint8_t>((query[2] & 0x79) | 0x80 | (authoritative ? 0x04 : 0x00));
  // RA = 1; Z, AD and CD cleared. RCODE has four bits: a larger code would set Z, AD or CD.
  reply[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));
  reply[5] = 1;
  reply[11] = layout->hadEDNS0 ? 1 : 0;
  std::memcpy(reply.data() + kHeaderSize, query.data() + kHeaderSize, questionSize);
  if (layout->hadEDNS0) {
    std::memcpy(reply.data() + kHeaderSize + questionSize, kOPTRecord, sizeof kOPTRecord);
  }
  return reply;
}

}  // namespace velto::namesieve::DNSMessage
