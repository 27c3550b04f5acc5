/*
 * Adds and strips the length prefix of DNS messages on a stream; the reassembler collects pieces
 * in one vector and advances an offset past each message taken.
 */
#include "namesieve/dns/DNSTCP.h"

#include <cstring>

namespace velto::namesieve::DNSTCP {

std::optional<std::vector<std::uint8_t>> frame(std::span<const std::uint8_t> message) {
  const std::size_t n = message.size();
  if (n > kMaxMessageSize) return std::nullopt;
  std::vector<std::uint8_t> framed(n + 2);
  // High byte first: 300 bytes give 1, 44.
  framed[0] = static_cast<std::uint8_t>(n >> 8);
  framed[1] = static_cast<std::uint8_t>(n & 0xFF);
  // An empty span may have a null pointer, which memcpy must not get even for zero bytes.
  if (n > 0) std::memcpy(framed.data() + 2, message.data(), n);
  return framed;
}

void Reassembler::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  // Erasing here invalidates spans that buffer() returned earlier.
  if (start_ > 0) {
    storage_.erase(storage_.begin(), storage_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  storage_.insert(storage_.end(), bytes.begin(), bytes.end());
}

std::optional<std::vector<std::uint8_t>> Reassembler::nextMessage() {
  const auto pending = buffer();
  if (pending.size() < 2) return std::nullopt;
  const std::size_t length = static_cast<std::size_t>(pending[0]) << 8 | pending[1];
  // Nothing is consumed yet, so a later call rereads the same prefix.
  if (pending.size() < length + 2) return std::nullopt;
  // A zero length yields an empty message, not nullopt.
  std::vector<std::uint8_t> message(pending.begin() + 2,
                                    pending.begin() + 2 + static_cast<std::ptrdiff_t>(length));
  start_ += length + 2;
  if (start_ == storage_.size()) {
    storage_.clear();
    start_ = 0;
  }
  return message;
}

std::span<const std::uint8_t> Reassembler::buffer() const {
  return std::span<const std::uint8_t>(storage_).subspan(start_);
}

}  // namespace velto::namesieve::DNSTCP
