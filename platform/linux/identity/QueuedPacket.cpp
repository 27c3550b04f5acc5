/*
 * Reads addresses, protocol and ports out of the first bytes of a raw IP packet. parse picks the
 * IPv4 or IPv6 reader by the version, each reader finds where the transport header starts, and
 * both hand that offset to readPorts. Too short a fixed header refuses the packet, while a missing
 * transport header only leaves the ports at zero.
 */
#include "platform/linux/identity/QueuedPacket.h"

#include <algorithm>

namespace velto::platform {

namespace {

constexpr std::size_t kIPv4HeaderSize = 20;
constexpr std::size_t kIPv6HeaderSize = 40;

// IPv6 extension headers that may stand before the transport header.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kDestinationOptions = 60;

// Ports are big-endian on the wire: 0x01 0xBB gives 443. The offset is not checked here, so
// callers must have made sure that both bytes exist.
std::uint16_t readPort(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] << 8 | bytes[offset + 1]);
}

// Ports are read only when the transport header's first four bytes are there.
void readPorts(QueuedPacket& packet, std::span<const std::uint8_t> bytes, std::size_t offset) {
  if (packet.protocol != QueuedPacket::kTCP && packet.protocol != QueuedPacket::kUDP) return;
  if (offset + 4 > bytes.size()) return;
  packet.sourcePort = readPort(bytes, offset);
  packet.destinationPort = readPort(bytes, offset + 2);
  packet.transportOffset = static_cast<std::uint16_t>(offset);
}

std::optional<QueuedPacket> parseIPv4(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIPv4HeaderSize) return std::nullopt;
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes, and 0x46 gives 24, with 4
  // bytes of options before the ports.
  std::size_t headerSize = (bytes[0] & 0x0f) * 4u;
  if (headerSize < kIPv4HeaderSize) return std::nullopt;
  QueuedPacket packet;
  packet.family = QueuedPacket::Family::ipv4;
  packet.protocol = bytes[9];
  std::copy_n(bytes.begin() + 12, 4, packet.source.begin());
  std::copy_n(bytes.begin() + 16, 4, packet.destination.begin());
  // The mask drops the flag bits, so 0x40 0x00 (don't fragment) still counts as offset zero. A
  // later fragment has payload where the ports would be.
  bool laterFragment = ((bytes[6] & 0x1f) << 8 | bytes[7]) != 0;
  if (!laterFragment) readPorts(packet, bytes, headerSize);
  return packet;
}

std::optional<QueuedPacket> parseIPv6(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kIPv6HeaderSize) return std::nullopt;
  QueuedPacket packet;
  packet.family = QueuedPacket::Family::ipv6;
  std::copy_n(bytes.begin() + 8, 16, packet.source.begin());
  std::copy_n(bytes.begin() + 24, 16, packet.destination.begin());

  std::uint8_t next = bytes[6];
  std::size_t offset = kIPv6HeaderSize;
  bool laterFragment = false;
  // One pass more than the limit lets a transport header right after the eighth extension header
  // still be recognised.
  for (int walked = 0; walked <= QueuedPacket::kMaxExtensionHeaders; ++walked) {
    bool extension =
        next == kHopByHop || next == kRouting || next == kFragment || next == kDestinationOptions;
    if (!extension) {
      packet.protocol = next;
      if (!laterFragment) readPorts(packet, bytes, offset);
      return packet;
    }
    // Eight bytes is the smallest extension header, and the check covers the reads up to offset +
    // 3 below.
    if (walked == QueuedPacket::kMaxExtensionHeaders || offset + 8 > bytes.size()) break;
    // The length byte counts 8-byte units beyond the first, so 1 means 16 bytes. A fragment header
    // has no such byte and is always 8.
    std::size_t length = next == kFragment ? 8 : (bytes[offset + 1] + 1u) * 8;
    // The low three bits are not part of the offset: 0x0001 is a first fragment with more to come,
    // 0x0008 a later one.
    if (next == kFragment) laterFragment = ((bytes[offset + 2] << 8 | bytes[offset + 3]) & ~7) != 0;
    next = bytes[offset];
    // This may pass the end of the bytes; the next pass or readPorts checks it before reading
    // there.
    offset += length;
  }
  // The transport header lies beyond what was copied, or behind too many extension headers: the
  // addresses are still known, the protocol and ports are not.
  packet.protocol = 0;
  return packet;
}

}  // namespace

std::optional<QueuedPacket> QueuedPacket::parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  switch (bytes[0] >> 4) {
    case 4:
      return parseIPv4(bytes);
    case 6:
      return parseIPv6(bytes);
    default:
      return std::nullopt;
  }
}

}  // namespace velto::platform
