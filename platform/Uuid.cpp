/*
 * Converts between a UUID's 16 bytes and its text; parsing accepts either digit case, but writing
 * gives upper case.
 */
#include "platform/Uuid.h"

namespace velto::platform {

namespace {
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
bool isDashPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (isDashPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int value = hexValue(text[i]);
    if (value < 0) return std::nullopt;
    // Two digits fill one byte, high half first: "3F" stores 0x30, then ors in 0x0F. Of 36
    // characters 4 are dashes, so 32 digits fill exactly 16 bytes.
    bytes[nibble / 2] =
        static_cast<std::uint8_t>(bytes[nibble / 2] | (nibble % 2 ? value : value << 4));
    ++nibble;
  }
  return Uuid(bytes);
}

std::string Uuid::toString() const {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Bytes 4, 6, 8 and 10 start at text positions 8, 13, 18 and 23 once the dashes are in.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes_[i] >> 4];
    text += kHex[bytes_[i] & 15];
  }
  return text;
}

}  // namespace velto::platform
