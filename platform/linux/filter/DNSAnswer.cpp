/*
 * Turns a raw DNS response into the question's name and the addresses it leads to, each with the
 * time it may be kept. A bounds-checked cursor walks the header, the single question and the
 * answer records in wire order, so each read depends on the ones before it. The records are first
 * collected, then searched from the question's name along CNAME links, so their order in the
 * message doesn't matter. Malformed input, an error response or a chain without addresses gives
 * nothing rather than a partial result.
 */
#include "platform/linux/filter/DNSAnswer.h"

#include <algorithm>
#include <limits>

#include "base/DNSName.h"

namespace velto::platform {

namespace {

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCNAME = 5;
constexpr std::uint16_t kTypeAAAA = 28;
constexpr std::uint16_t kClassIN = 1;

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

  std::size_t offset() const { return offset_; }
  // Compares with the bytes left instead of adding first, so a large count cannot wrap. This
  // relies on `offset_` never passing the end of the message.
  bool skip(std::size_t count) {
    if (count > message_.size() - offset_) return false;
    offset_ += count;
    return true;
  }
  std::optional<std::uint16_t> u16() {
    if (message_.size() - offset_ < 2) return std::nullopt;
    auto value = static_cast<std::uint16_t>(message_[offset_] << 8 | message_[offset_ + 1]);
    offset_ += 2;
    return value;
  }
  // A failure in the second half leaves the offset two bytes on, so a caller has to give up after
  // an empty result.
  std::optional<std::uint32_t> u32() {
    auto high = u16();
    auto low = high ? u16() : std::nullopt;
    if (!low) return std::nullopt;
    return static_cast<std::uint32_t>(*high) << 16 | *low;
  }

  // A name at the current offset, which moves past it (past its first pointer, if any). Labels
  // hold printable ASCII other than '.', so the text form names exactly one domain.
  std::optional<std::string> name() {
    std::string text;
    const auto extent = base::DNSName::read(
        message_, offset_, {.maxPointers = DNSAnswer::kMaxPointers},
        [&](const std::uint8_t* label, std::size_t length) {
          if (!text.empty()) text += '.';
          for (std::size_t i = 0; i < length; ++i) {
            const std::uint8_t byte = label[i];
            if (byte <= 0x20 || byte >= 0x7f || byte == '.') return false;
            // Lower-casing here lets owners, targets and the question be matched with plain `==`,
            // as DNS names ignore case.
            text += static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte);
          }
          return true;
        });
    if (!extent) return std::nullopt;
    offset_ = extent->end;
    return text;
  }

  // Neither checks the range nor moves the offset: the caller first makes sure that `count` bytes
  // remain, and skips them afterwards.
  std::span<const std::uint8_t> bytes(std::size_t count) const {
    return message_.subspan(offset_, count);
  }

 private:
  std::span<const std::uint8_t> message_;
  std::size_t offset_ = 0;
};

struct Record {
  std::string owner;
  std::uint16_t type = 0;
  std::uint32_t ttl = 0;
  std::string target;                      // CNAME
  std::array<std::uint8_t, 16> address{};  // A, AAAA
};

}  // namespace

std::array<std::uint8_t, 16> DNSAnswer::mappedIPv4(std::span<const std::uint8_t, 4> address) {
  std::array<std::uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  std::copy(address.begin(), address.end(), mapped.begin() + 12);
  return mapped;
}

std::optional<DNSAnswer> DNSAnswer::parse(std::span<const std::uint8_t> message) {
  Reader reader(message);
  // Must come before the direct indexing below; it also means that the header reads cannot fail.
  if (message.size() < kHeaderSize) return std::nullopt;
  bool response = (message[2] & 0x80) != 0;
  int opcode = (message[2] >> 3) & 0x0f;
  int rcode = message[3] & 0x0f;
  reader.skip(4);
  auto questions = reader.u16(), answers = reader.u16();
  reader.skip(4);
  if (!response || opcode != 0 || rcode != 0 || questions != 1 || answers == 0) return std::nullopt;

  DNSAnswer result;
  auto question = reader.name();
  if (!question || question->empty()) return std::nullopt;
  result.question = std::move(*question);
  auto questionClass = reader.skip(2) ? reader.u16() : std::nullopt;  // after the type
  if (!questionClass || *questionClass != kClassIN) return std::nullopt;

  std::vector<Record> records;
  // Answers past the limit are ignored, not treated as an error.
  int toRead = std::min<int>(*answers, kMaxRecords);
  for (int i = 0; i < toRead; ++i) {
    Record record;
    auto owner = reader.name();
    auto type = owner ? reader.u16() : std::nullopt;
    auto recordClass = type ? reader.u16() : std::nullopt;
    auto ttl = recordClass ? reader.u32() : std::nullopt;
    auto length = ttl ? reader.u16() : std::nullopt;
    if (!length) return std::nullopt;
    std::size_t end = reader.offset() + *length;
    if (end > message.size()) return std::nullopt;
    record.owner = std::move(*owner);
    record.type = *type;
    // A TTL with the top bit set counts as zero.
    record.ttl = *ttl > std::numeric_limits<std::int32_t>::max() ? 0 : *ttl;
    bool inClass = *recordClass == kClassIN;
    if (inClass && record.type == kTypeA && *length == 4) {
      record.address = mappedIPv4(reader.bytes(4).first<4>());
    } else if (inClass && record.type == kTypeAAAA && *length == 16) {
      auto bytes = reader.bytes(16);
      std::copy(bytes.begin(), bytes.end(), record.address.begin());
    } else if (inClass && record.type == kTypeCNAME) {
      auto target = reader.name();
      // The name is read against the whole message, so it could run past its record or stop short;
      // either rejects the response.
      if (!target || reader.offset() != end) return std::nullopt;
      record.target = std::move(*target);
    } else if (inClass && (record.type == kTypeA || record.type == kTypeAAAA)) {
      return std::nullopt;  // an address of the wrong size
    } else {
      record.type = 0;  // another type: read past it
    }
    // Address bytes were only viewed, so this steps over them; after a CNAME nothing is left to
    // skip.
    reader.skip(end - reader.offset());
    if (record.type != 0) records.push_back(std::move(record));
  }

  // From the question's name along the CNAME links to the names that hold addresses.
  std::string name = result.question;
  std::uint32_t chainTTL = std::numeric_limits<std::uint32_t>::max();
  // The bound also ends a loop of CNAMEs, such as a to b to a.
  for (int link = 0; link <= kMaxChain; ++link) {
    for (const auto& record : records) {
      if ((record.type == kTypeA || record.type == kTypeAAAA) && record.owner == name)
        result.addresses.push_back({record.address, std::min(record.ttl, chainTTL)});
    }
    auto next = std::find_if(records.begin(), records.end(), [&](const Record& record) {
      return record.type == kTypeCNAME && record.owner == name;
    });
    if (next == records.end() || !result.addresses.empty()) break;
    // An address lives no longer than the links to it: a CNAME with 30 before an A record with 300
    // gives 30.
    chainTTL = std::min(chainTTL, next->ttl);
    name = next->target;
  }
  if (result.addresses.empty()) return std::nullopt;
  return result;
}

}  // namespace velto::platform
