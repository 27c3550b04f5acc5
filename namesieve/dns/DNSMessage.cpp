#include "namesieve/dns/DNSMessage.h"

#include <cstring>
#include <string_view>

#include "base/DNSName.h"
#include "shared/Text.h"

namespace velto::namesieve::DNSMessage {
namespace {

constexpr std::uint16_t kTypeOPT = 41;
// Root owner name, TYPE OPT, a 4096-byte UDP payload, extended RCODE 0, version 0, DO = 0, no
// options. The query's own OPT values are not echoed.
constexpr std::uint8_t kOPTRecord[] = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0x00};

struct Layout {
  std::size_t nameEnd = 0;      // in the message: after the zero byte or the first pointer
  std::size_t questionEnd = 0;  // after QCLASS
  std::size_t nameBytes = 0;    // of the name written out, length bytes and zero byte included
  bool compressed = false;
  bool hadEDNS0 = false;
};

// The first question's labels joined with ".", ASCII letters already lower-cased.
struct Name {
  std::string text;
  bool isAscii = true;
  bool isUtf8 = true;
};

// Lower-casing ASCII letters here already is safe for names that are not ASCII: the full mapping
// gives A-Z and a-z the same result and the same part in the one context rule of the root locale
// (a final sigma follows a cased letter either way).
void appendLabel(Name& name, const std::uint8_t* label, std::size_t length) {
  std::uint8_t highBits = 0;
  for (std::size_t i = 0; i < length; ++i) highBits |= label[i];
  const bool isAscii = highBits < 0x80;
  if (!isAscii &&
      !shared::isValidUtf8(std::string_view(reinterpret_cast<const char*>(label), length))) {
    name.isUtf8 = false;
  }
  if (!name.text.empty()) name.text.push_back('.');
  const std::size_t at = name.text.size();
  name.text.resize(at + length);
  for (std::size_t i = 0; i < length; ++i) {
    const auto c = static_cast<char>(label[i]);
    name.text[at + i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  name.isAscii = name.isAscii && isAscii;
}

// Walks the first question's name, calling `onLabel(bytes, length)` for each label.
template <class OnLabel>
std::optional<base::DNSName::Extent> walkName(std::span<const std::uint8_t> b, OnLabel&& onLabel) {
  return base::DNSName::read(b, kHeaderSize, {.maxPointers = kMaxPointers},
                             [&](const std::uint8_t* label, std::size_t length) {
                               onLabel(label, length);
                               return true;
                             });
}

// Checks the header and the first question; fills `name` when it is given.
std::optional<Layout> scan(std::span<const std::uint8_t> b, Name* name) {
  const std::size_t n = b.size();
  if (n < kHeaderSize) return std::nullopt;
  // QR = 0 and OPCODE = 0 leave the first flags byte below 8.
  if (b[2] >= 8) return std::nullopt;
  if (b[4] == 0 && b[5] == 0) return std::nullopt;
  const bool hasAdditional = b[10] != 0 || b[11] != 0;

  const auto extent = walkName(b, [&](const std::uint8_t* label, std::size_t length) {
    if (name != nullptr) appendLabel(*name, label, length);
  });
  if (!extent) return std::nullopt;
  const std::size_t e = extent->end + 4;
  if (e > n) return std::nullopt;
  const bool hadEDNS0 =
      hasAdditional && n >= e + 3 && b[e] == 0 && (b[e + 1] << 8 | b[e + 2]) == kTypeOPT;
  return Layout{extent->end, e, extent->bytes, extent->compressed, hadEDNS0};
}

std::string finalText(Name& name) {
  // Not UTF-8: the bytes as they are, A-Z already lower-cased.
  if (name.isAscii || !name.isUtf8) return std::move(name.text);
  return shared::lowercased(name.text);
}

std::vector<std::uint8_t> replyHeader(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                      bool authoritative, std::size_t size) {
  std::vector<std::uint8_t> reply;
  reply.reserve(size);
  reply.resize(kHeaderSize);
  reply[0] = query[0];
  reply[1] = query[1];
  // QR = 1, the query's OPCODE and RD kept, AA as asked, TC = 0.
  reply[2] = static_cast<std::uint8_t>((query[2] & 0x79) | 0x80 | (authoritative ? 0x04 : 0x00));
  // RA = 1; Z, AD and CD cleared. RCODE has four bits: a larger code would set Z, AD or CD.
  reply[3] = static_cast<std::uint8_t>(0x80 | (rcode & 0x0F));
  return reply;
}

// The header-only reply for a query whose header and first question `layout` describes.
std::vector<std::uint8_t> headerOnlyReply(std::span<const std::uint8_t> query, const Layout& layout,
                                          std::uint8_t rcode, bool authoritative) {
  const std::size_t questionSize = layout.nameBytes + 4;
  auto reply = replyHeader(query, rcode, authoritative,
                           kHeaderSize + questionSize + (layout.hadEDNS0 ? sizeof kOPTRecord : 0));
  reply[5] = 1;
  reply[11] = layout.hadEDNS0 ? 1 : 0;
  const auto* q = query.data();
  if (!layout.compressed) {
    reply.insert(reply.end(), q + kHeaderSize, q + layout.questionEnd);
  } else {
    // A pointer would point into this reply's own header and question, which differ from the
    // query's: the name goes out whole.
    walkName(query, [&](const std::uint8_t* label, std::size_t length) {
      reply.push_back(static_cast<std::uint8_t>(length));
      reply.insert(reply.end(), label, label + length);
    });
    reply.push_back(0);
    reply.insert(reply.end(), q + layout.nameEnd, q + layout.questionEnd);
  }
  if (layout.hadEDNS0) reply.insert(reply.end(), std::begin(kOPTRecord), std::end(kOPTRecord));
  return reply;
}

}  // namespace

std::optional<Query> parseQuery(std::span<const std::uint8_t> message) {
  Name name;
  const auto layout = scan(message, &name);
  if (!layout) return std::nullopt;
  const std::size_t q = layout->nameEnd;
  return Query{
      .transactionID = static_cast<std::uint16_t>(message[0] << 8 | message[1]),
      .name = finalText(name),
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
  return headerOnlyReply(query, *layout, rcode, authoritative);
}

std::optional<std::vector<std::uint8_t>> makeResponse(std::span<const std::uint8_t> query,
                                                      const Query& parsed, std::uint8_t rcode,
                                                      bool authoritative) {
  // Only the name's extent in the message, which the question's range does not tell.
  const auto extent = walkName(query, [](const std::uint8_t*, std::size_t) {});
  const auto questionEnd = static_cast<std::size_t>(parsed.questionSectionRange.end);
  if (!extent || extent->end + 4 != questionEnd || questionEnd > query.size()) return std::nullopt;
  const Layout layout{extent->end, questionEnd, extent->bytes, extent->compressed, parsed.hadEDNS0};
  return headerOnlyReply(query, layout, rcode, authoritative);
}

std::optional<std::vector<std::uint8_t>> makeRefusal(std::span<const std::uint8_t> message) {
  if (message.size() < kHeaderSize || (message[2] & 0x80) != 0) return std::nullopt;
  const bool standardQuery = (message[2] & 0x78) == 0;
  return replyHeader(message, standardQuery ? kFormErr : kNotImp, false, kHeaderSize);
}

}  // namespace velto::namesieve::DNSMessage
