#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

// Reading one domain name of a DNS message in wire form (RFC 1035 4.1.4), for every reader of DNS
// messages: the proxy's query codec and the filter's answer reader. Only the walk is shared: what
// a label may hold and how the text is formed stay with each caller. A message comes from anyone,
// so every length and pointer is checked against it and every loop is bounded.
namespace velto::base::DNSName {

// Length bytes of 64 and more are compression pointers (two top bits set) or the extended label
// types that RFC 6891 retired, which no reader accepts.
constexpr std::uint8_t kMaxLabelLength = 63;
// A name written out, its length bytes and the terminating zero byte included.
constexpr std::size_t kMaxWireLength = 255;

// Each caller's own bounds.
struct Limits {
  // Compression pointers followed in one name.
  int maxPointers = 16;
};

struct Extent {
  std::size_t end = 0;  // in the message: just after the terminating zero byte or the first pointer
  std::size_t bytes = 0;    // written out, with length bytes and the zero byte
  bool compressed = false;  // a pointer was followed
};

// Walks the name at `start`, calling `onLabel(const std::uint8_t* label, std::size_t length)` for
// each label in order, the root's empty label excepted; `onLabel` returns false to refuse the
// name. A pointer must point strictly before itself, so it can never lead into a loop; their
// count is bounded all the same, as is the length of the name written out. Nothing when the name
// is refused, runs past the message or breaks a rule.
template <class OnLabel>
std::optional<Extent> read(std::span<const std::uint8_t> message, std::size_t start,
                           const Limits& limits, OnLabel&& onLabel) {
  constexpr std::uint8_t kPointerBits = 0xC0;
  const std::size_t n = message.size();
  std::size_t p = start;
  std::size_t total = 0;
  int pointers = 0;
  std::optional<std::size_t> resume;
  for (;;) {
    if (p >= n) return std::nullopt;
    const std::uint8_t length = message[p];
    if ((length & kPointerBits) == kPointerBits) {
      if (p + 1 >= n || ++pointers > limits.maxPointers) return std::nullopt;
      const std::size_t target =
          static_cast<std::size_t>(length & ~kPointerBits) << 8 | message[p + 1];
      if (target >= p) return std::nullopt;
      if (!resume) resume = p + 2;
      p = target;
      continue;
    }
    if (length > kMaxLabelLength) return std::nullopt;
    total += length + 1u;
    if (total > kMaxWireLength) return std::nullopt;
    if (length == 0) return Extent{resume.value_or(p + 1), total, resume.has_value()};
    if (p + 1 + length > n) return std::nullopt;
    if (!onLabel(message.data() + p + 1, static_cast<std::size_t>(length))) return std::nullopt;
    p += 1 + length;
  }
}

}  // namespace velto::base::DNSName
