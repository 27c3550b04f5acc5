/*
 * Feeds hand-built IPv4 and IPv6 packets to QueuedPacket::parse and checks the protocol, addresses
 * and ports it reads. Two builders lay out the headers and append four bytes of ports, which the
 * tests then cut short, hide behind extension headers or mark as fragments. A bad IP header must
 * give no packet at all, while unreachable ports must still give a packet, with ports of zero.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `ihl` counts 32-bit words: 5 gives a 20-byte header, and 6 gives 24 with four bytes of options,
// which moves the ports along. `fragment` holds the flags and the offset together.
Bytes ipv4(std::uint8_t protocol, std::uint16_t fragment = 0, std::uint8_t ihl = 5) {
  Bytes packet(ihl * 4u, 0);
  packet[0] = 0x40 | ihl;
  packet[6] = fragment >> 8, packet[7] = fragment & 0xff;
  packet[9] = protocol;
  packet[12] = 10, packet[15] = 1;                                   // 10.0.0.1
  packet[16] = 192, packet[17] = 0, packet[18] = 2, packet[19] = 7;  // 192.0.2.7
  Bytes ports = {0xc0, 0x01, 0x01, 0xbb};                            // 49153 -> 443
  packet.insert(packet.end(), ports.begin(), ports.end());
  return packet;
}

Bytes ipv6(std::vector<std::pair<std::uint8_t, Bytes>> extensions, std::uint8_t protocol) {
  Bytes packet(40, 0);
  packet[0] = 0x60;
  packet[8] = 0xfd, packet[23] = 1;  // fd00::1
  packet[24] = 0x20, packet[25] = 0x01, packet[26] = 0x0d, packet[27] = 0xb8, packet[39] = 9;
  packet[6] = extensions.empty() ? protocol : extensions[0].first;
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    Bytes header = extensions[i].second;
    // Each header names the type of the one after it. With extensions 0 and 60 before TCP, the
    // fixed header says 0, the first extension 60 and the second 6.
    header[0] = i + 1 < extensions.size() ? extensions[i + 1].first : protocol;
    packet.insert(packet.end(), header.begin(), header.end());
  }
  Bytes ports = {0x00, 0x35, 0x00, 0x35};
  packet.insert(packet.end(), ports.begin(), ports.end());
  return packet;
}

TEST(QueuedPacketTest, ReadsAddressesAndPorts) {
  struct Case {
    const char* name;
    Bytes bytes;
    int protocol;
    std::uint16_t sourcePort, destinationPort;
  };
  Bytes eightByteOptions(8, 0);
  Bytes fragmentFirst(8, 0), fragmentLater(8, 0);
  // The offset sits above the low three bits, so 0x0100 means 32 units of eight bytes: byte 256 of
  // the payload, where no ports can be.
  fragmentLater[2] = 0x01;  // offset 32
  // In the IPv4 fragments, 0x2000 is the more-fragments flag at offset zero, so the ports are
  // present; 0x0010 is a nonzero offset, so the same bytes are payload.
  const Case cases[] = {
      {"IPv4 TCP", ipv4(6), 6, 49153, 443},
      {"IPv4 UDP with options", ipv4(17, 0, 6), 17, 49153, 443},
      {"IPv4 ICMP has no ports", ipv4(1), 1, 0, 0},
      {"IPv4 later fragment has no ports", ipv4(17, 0x0010), 17, 0, 0},
      {"IPv4 first fragment has ports", ipv4(17, 0x2000), 17, 49153, 443},
      {"IPv6 UDP", ipv6({}, 17), 17, 53, 53},
      {"IPv6 TCP behind hop-by-hop and destination options",
       ipv6({{0, eightByteOptions}, {60, eightByteOptions}}, 6), 6, 53, 53},
      {"IPv6 first fragment", ipv6({{44, fragmentFirst}}, 17), 17, 53, 53},
      {"IPv6 later fragment", ipv6({{44, fragmentLater}}, 17), 17, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packet = QueuedPacket::parse(c.bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->protocol, c.protocol);
    EXPECT_EQ(packet->sourcePort, c.sourcePort);
    EXPECT_EQ(packet->destinationPort, c.destinationPort);
  }
  auto v4 = QueuedPacket::parse(ipv4(6));
  EXPECT_EQ(v4->family, QueuedPacket::Family::ipv4);
  EXPECT_EQ((std::array<std::uint8_t, 4>{v4->destination[0], v4->destination[1], v4->destination[2],
                                         v4->destination[3]}),
            (std::array<std::uint8_t, 4>{192, 0, 2, 7}));
  auto v6 = QueuedPacket::parse(ipv6({}, 17));
  EXPECT_EQ(v6->family, QueuedPacket::Family::ipv6);
  EXPECT_EQ(v6->source[0], 0xfd);
  EXPECT_EQ(v6->destination[15], 9);
}

TEST(QueuedPacketTest, RefusesWhatIsNotAnIPHeader) {
  Bytes shortHeader = ipv4(6);
  shortHeader[0] = 0x44;  // header length 16 bytes
  // In order: nothing, one byte short of an IPv4 header, one byte short of an IPv6 header, version
  // 5, and a header length below the minimum of 20.
  const Bytes cases[] = {{}, Bytes(19, 0x45), Bytes(39, 0x60), Bytes(40, 0x50), shortHeader};
  for (const auto& bytes : cases) EXPECT_FALSE(QueuedPacket::parse(bytes));
}

TEST(QueuedPacketTest, CutOffTransportHeadersGiveNoPorts) {
  Bytes tcp = ipv4(6);
  // Leaves the 20-byte header and the source port, but cuts off the destination port.
  tcp.resize(22);
  auto packet = QueuedPacket::parse(tcp);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->destinationPort, 0);

  Bytes options(8, 0);
  // One header beyond the limit, so the walk ends before it reaches TCP: the packet is kept, but
  // its protocol reads 0, not 6.
  std::vector<std::pair<std::uint8_t, Bytes>> tooMany(QueuedPacket::kMaxExtensionHeaders + 1,
                                                      {60, options});
  auto deep = QueuedPacket::parse(ipv6(tooMany, 6));
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->protocol, 0);
  EXPECT_EQ(deep->destinationPort, 0);
}

}  // namespace
}  // namespace velto::platform
