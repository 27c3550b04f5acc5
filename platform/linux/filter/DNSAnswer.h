#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/Backend.h"

namespace velto::platform {

// What one DNS response taught its receiver: the name it asked for and the addresses that name
// resolved to, through the answer section's CNAME chain. Responses come from the network, so
// every length and pointer is checked against the message and every loop is bounded.
struct DNSAnswer {
  struct Address {
    // An IPv4 address as ::ffff:a.b.c.d, so both families share one key.
    std::array<std::uint8_t, 16> bytes{};
    // Seconds: the least TTL along the chain from the question's name to this record.
    std::uint32_t ttl = 0;

    bool operator==(const Address&) const = default;
  };

  // The question's name in lower case without the final dot: the name the program asked for,
  // never a CNAME target.
  std::string question;
  std::vector<Address> addresses;

  bool operator==(const DNSAnswer&) const = default;

  // Compression pointers followed while reading one name; each must also point backwards.
  static constexpr int kMaxPointers = 16;
  // CNAME records followed from the question's name.
  static constexpr int kMaxChain = 8;
  // Answer records read; a longer answer section keeps its first ones.
  static constexpr int kMaxRecords = 64;

  // Nothing unless the message is a successful response to one IN question whose chain ends in
  // at least one A or AAAA record. A malformed message gives nothing at all, never a partial
  // reading.
  static std::optional<DNSAnswer> parse(std::span<const std::uint8_t> message);

  static std::array<std::uint8_t, 16> mappedIPv4(std::span<const std::uint8_t, 4> address);
};

}  // namespace velto::platform
