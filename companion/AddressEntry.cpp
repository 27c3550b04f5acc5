/*
 * Turns one line of user input into the single spelling under which an address or IPv4 block is
 * stored. normalizedAddressEntry trims and lowercases the text, and a colon anywhere sends it to
 * the IPv6 parser; everything else must be a strict dotted quad with an optional prefix. Both
 * paths parse to numbers and print them again, so different spellings of one address end up as the
 * same text.
 */
#include "companion/AddressEntry.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "platform/ContentFilter.h"
#include "shared/Text.h"

namespace velto::companion {

namespace {

std::string dotted(std::uint32_t address) {
  return platform::addressText(platform::IPv4Address{
      {static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
       static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)}});
}

// Strict dotted quad for the tail of an IPv6 address: four decimal parts below 256.
std::optional<std::uint32_t> strictIPv4(std::string_view text) {
  std::uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    auto dot = text.find('.');
    std::string_view digits = part < 3 ? text.substr(0, dot) : text;
    if (part < 3 && dot == std::string_view::npos) return std::nullopt;
    unsigned value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || digits.size() > 3 || error != std::errc() ||
        end != digits.data() + digits.size() || value > 255)
      return std::nullopt;
    result = (result << 8) | value;
    if (part < 3) text.remove_prefix(dot + 1);
  }
  return result;
}

// Returns the eight 16-bit groups, or nothing when the text is malformed. The groups before "::"
// go to head and those after it to tail; without "::" all of them go to head.
std::optional<std::array<std::uint16_t, 8>> parseIPv6(std::string_view text) {
  std::vector<std::uint16_t> head, tail;
  bool compressed = false;
  auto doubleColon = text.find("::");
  std::string_view before = text, after;
  if (doubleColon != std::string_view::npos) {
    compressed = true;
    before = text.substr(0, doubleColon);
    after = text.substr(doubleColon + 2);
    if (after.find("::") != std::string_view::npos) return std::nullopt;
  }
  auto groups = [](std::string_view part, std::vector<std::uint16_t>& out, bool last) {
    if (part.empty()) return true;
    while (true) {
      auto colon = part.find(':');
      std::string_view group = part.substr(0, colon);
      if (colon == std::string_view::npos && last && group.find('.') != std::string_view::npos) {
        auto v4 = strictIPv4(group);
        if (!v4) return false;
        out.push_back(static_cast<std::uint16_t>(*v4 >> 16));
        out.push_back(static_cast<std::uint16_t>(*v4 & 0xFFFF));
        return true;
      }
      unsigned value = 0;
      auto [end, error] = std::from_chars(group.data(), group.data() + group.size(), value, 16);
      if (group.empty() || group.size() > 4 || error != std::errc() ||
          end != group.data() + group.size())
        return false;
      out.push_back(static_cast<std::uint16_t>(value));
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (!groups(before, head, !compressed) || !groups(after, tail, true)) return std::nullopt;
  std::size_t count = head.size() + tail.size();
  // "::" has to stand for at least one group, so at most seven may be written beside it.
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> result{};
  std::size_t i = 0;
  for (auto group : head) result[i++] = group;
  // The tail is aligned to the end and the gap keeps its zeros: "fe80::1" fills groups 0 and 7.
  i = 8 - tail.size();
  for (auto group : tail) result[i++] = group;
  return result;
}

}  // namespace

std::optional<std::string> normalizedAddressEntry(std::string_view input, std::string& why) {
  std::string text = shared::lowercased(shared::trimmedSpaces(input));
  if (text.empty()) {
    why = "empty entry";
    return std::nullopt;
  }
  if (text.find(':') != std::string::npos) {
    if (auto groups = parseIPv6(text)) {
      platform::IPv6Address address;
      for (std::size_t i = 0; i < 8; ++i) {
        address.bytes[2 * i] = static_cast<std::uint8_t>((*groups)[i] >> 8);
        address.bytes[2 * i + 1] = static_cast<std::uint8_t>((*groups)[i]);
      }
      // The text FlowSieve gives a connection's address, which it compares entries with.
      return platform::addressText(address);
    }
    why = "not an IPv6 address (IPv6 blocks are not supported; list single addresses)";
    return std::nullopt;
  }
  auto slash = text.find('/');
  auto address = strictIPv4(std::string_view(text).substr(0, slash));
  if (!address) {
    why = "not an IPv4 or IPv6 address";
    return std::nullopt;
  }
  if (slash == std::string::npos) return dotted(*address);
  std::string_view digits = std::string_view(text).substr(slash + 1);
  unsigned prefix = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      prefix > 32) {
    why = "the prefix after \"/\" must be 0 to 32";
    return std::nullopt;
  }
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return dotted(*address & mask) + "/" + std::to_string(prefix);
}

}  // namespace velto::companion
