// Queued packets come from any program on the machine. The parser must stay inside the copied
// bytes and report what the headers say: the version decides the family, the addresses are the
// header's bytes, and ports exist only for TCP and UDP, read where the IPv4 header ends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/linux/identity/QueuedPacket.h"

namespace {

using velto::platform::QueuedPacket;

void check(bool condition) {
  if (!condition) std::abort();
}

bool sameBytes(std::span<const std::uint8_t> bytes, std::size_t offset, const std::uint8_t* field,
               std::size_t length) {
  return std::equal(field, field + length, bytes.begin() + offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto packet = QueuedPacket::parse(bytes);
  check(packet == QueuedPacket::parse(bytes));
  int version = size == 0 ? 0 : data[0] >> 4;
  if (!packet) return 0;
  check(version == 4 || version == 6);

  bool hasPorts = packet->sourcePort != 0 || packet->destinationPort != 0;
  check(!hasPorts || packet->protocol == QueuedPacket::kTCP ||
        packet->protocol == QueuedPacket::kUDP);

  if (version == 4) {
    check(packet->family == QueuedPacket::Family::ipv4);
    std::size_t headerSize = (data[0] & 0x0f) * 4u;
    check(size >= 20 && headerSize >= 20);
    check(packet->protocol == data[9]);
    check(sameBytes(bytes, 12, packet->source.data(), 4));
    check(sameBytes(bytes, 16, packet->destination.data(), 4));
    check(std::all_of(packet->destination.begin() + 4, packet->destination.end(),
                      [](std::uint8_t b) { return b == 0; }));
    if (hasPorts) {
      check(headerSize + 4 <= size);
      check(packet->sourcePort == (data[headerSize] << 8 | data[headerSize + 1]));
      check(packet->destinationPort == (data[headerSize + 2] << 8 | data[headerSize + 3]));
    }
  } else {
    check(packet->family == QueuedPacket::Family::ipv6);
    check(size >= 40);
    check(sameBytes(bytes, 8, packet->source.data(), 16));
    check(sameBytes(bytes, 24, packet->destination.data(), 16));
  }
  return 0;
}
