#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/linux/Backend.h"

namespace velto::platform {

// The addresses and ports of a packet the netfilter queue hands over (its IP header and the first
// bytes of its transport header). The queue copies only a packet's first bytes, so a parse needs no
// more than the headers; anything it cannot read safely is refused.
struct QueuedPacket {
  enum class Family : std::uint8_t { ipv4, ipv6 };

  Family family = Family::ipv4;
  std::uint8_t protocol = 0;  // the transport's IP protocol number: 6 TCP, 17 UDP
  // IPv4 addresses fill the first four bytes.
  std::array<std::uint8_t, 16> source{};
  std::array<std::uint8_t, 16> destination{};
  // Zero unless the transport is TCP or UDP and this is the datagram's first fragment.
  std::uint16_t sourcePort = 0;
  std::uint16_t destinationPort = 0;
  // Where the transport header starts in the packet; zero when the ports are unknown.
  std::uint16_t transportOffset = 0;

  bool operator==(const QueuedPacket&) const = default;

  static constexpr int kTCP = 6;
  static constexpr int kUDP = 17;
  // At most this many IPv6 extension headers are walked before the transport header.
  static constexpr int kMaxExtensionHeaders = 8;

  // Nothing when the bytes are not an IPv4 or IPv6 header.
  static std::optional<QueuedPacket> parse(std::span<const std::uint8_t> bytes);
};

}  // namespace velto::platform
