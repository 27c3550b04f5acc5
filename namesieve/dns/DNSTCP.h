#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

// DNS over a byte stream (RFC 1035 4.2.2, RFC 7766): every message is preceded by its length as a
// 2-byte big-endian number.
namespace velto::namesieve::DNSTCP {

constexpr std::size_t kMaxMessageSize = 65535;

// The 2-byte length followed by the message; nothing when the message is longer than 65535
// bytes.
std::optional<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> message);

// Turns a stream that arrives in arbitrary pieces back into whole messages. One per stream; its
// user serialises the calls. Bytes of an incomplete frame are kept without limit until the frame
// completes (a frame is at most 65537 bytes).
class Reassembler {
 public:
  // Adds bytes at the end of the stream. Empty input changes nothing.
  void append(std::span<const std::uint8_t> bytes);

  // The next complete message without its length prefix, or nothing while no complete frame is
  // buffered. Call it in a loop after each append until it returns nothing.
  std::optional<std::vector<std::uint8_t>> nextMessage();

  // The received bytes not yet taken out as messages, oldest first.
  std::span<const std::uint8_t> buffer() const;

 private:
  // Taken messages are not erased at once: `start_` marks the first unconsumed byte, and the
  // remainder moves to the front on the next append, once per append at most.
  std::vector<std::uint8_t> storage_;
  std::size_t start_ = 0;
};

}  // namespace velto::namesieve::DNSTCP
