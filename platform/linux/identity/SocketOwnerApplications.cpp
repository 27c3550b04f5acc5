/*
 * Turns the two ends of a connection into the identifier of the program holding the client end.
 * socketOf brings both addresses to one form, and identifierOf rebuilds the packet the client
 * would send, has the locator name its process, and reads the identifier from that process's
 * signing information. A step that yields nothing ends the lookup with nothing, and the validity
 * check comes before the identifier is read, so code that fails it gets no name.
 */
#include "platform/linux/identity/SocketOwnerApplications.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {

namespace {

// The first 12 bytes of an IPv4-mapped IPv6 address, such as ::ffff:127.0.0.1.
constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

// With ipv6 false only the first four bytes are used. The rest stay zero, so whole arrays can be
// compared.
struct Address {
  bool ipv6 = false;
  std::array<std::uint8_t, 16> bytes{};
  std::uint16_t port = 0;
};

std::optional<Address> addressOf(const SocketAddress& address) {
  Address result;
  result.port = address.port();
  if (address.family() == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address.storage);
    // Network order puts the first octet at index 0, where isLoopback looks for 127.
    std::memcpy(result.bytes.data(), &v4->sin_addr, 4);
    return result;
  }
  if (address.family() != AF_INET6) return std::nullopt;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address.storage);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&v6->sin6_addr);
  if (std::memcmp(bytes, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(result.bytes.data(), bytes + 12, 4);
  } else {
    result.ipv6 = true;
    std::memcpy(result.bytes.data(), bytes, 16);
  }
  return result;
}

bool isLoopback(const ClientSocket& socket) {
  if (!socket.ipv6) return socket.client[0] == 127;
  return std::all_of(socket.client.begin(), socket.client.end() - 1,
                     [](std::uint8_t b) { return b == 0; }) &&
         socket.client[15] == 1;
}

}  // namespace

// Neither pointer may be null, since identifierOf uses both without a check.
SocketOwnerApplications::SocketOwnerApplications(std::shared_ptr<ProcessLocator> locator,
                                                 std::shared_ptr<CodeSigning> codeSigning)
    : locator_(std::move(locator)), codeSigning_(std::move(codeSigning)) {}

std::optional<ClientSocket> SocketOwnerApplications::socketOf(ClientSocket::Transport transport,
                                                              const SocketAddress& client,
                                                              const SocketAddress& server) {
  const auto from = addressOf(client);
  const auto to = addressOf(server);
  // Families are compared after unmapping, so a mapped client and a plain IPv4 server still pair
  // up.
  if (!from || !to || from->ipv6 != to->ipv6) return std::nullopt;
  return ClientSocket{.transport = transport,
                      .ipv6 = from->ipv6,
                      .client = from->bytes,
                      .clientPort = from->port,
                      .server = to->bytes,
                      .serverPort = to->port};
}

bool SocketOwnerApplications::isLocal(const ClientSocket& socket) {
  return isLoopback(socket) || socket.client == socket.server;
}

std::optional<std::string> SocketOwnerApplications::identifierOf(const ClientSocket& socket) {
  if (!isLocal(socket)) return std::nullopt;
  // The client's socket, as it would send: from the client to the server.
  QueuedPacket packet;
  packet.family = socket.ipv6 ? QueuedPacket::Family::ipv6 : QueuedPacket::Family::ipv4;
  packet.protocol =
      socket.transport == ClientSocket::Transport::tcp ? QueuedPacket::kTCP : QueuedPacket::kUDP;
  // Both types keep IPv4 in the first four bytes and ports in host order, so the values carry over
  // unchanged.
  packet.source = socket.client;
  packet.sourcePort = socket.clientPort;
  packet.destination = socket.server;
  packet.destinationPort = socket.serverPort;
  const auto token = locator_->tokenFor(packet, std::nullopt);
  if (!token) return std::nullopt;
  const auto code = codeSigning_->guestCode(*token);
  if (!code || !codeSigning_->checkValidity(*code, nullptr)) return std::nullopt;
  const auto staticCode = codeSigning_->staticCode(*code);
  const auto information =
      staticCode ? codeSigning_->signingInformation(*staticCode) : std::nullopt;
  if (!information || !information->infoPList) return std::nullopt;
  const auto entry = information->infoPList->find("CFBundleIdentifier");
  if (entry == information->infoPList->end()) return std::nullopt;
  // get_if gives null when the entry holds something other than a string, which counts as no
  // identifier.
  const auto* identifier = std::get_if<std::string>(&entry->second);
  return identifier ? std::optional(*identifier) : std::nullopt;
}

}  // namespace velto::platform
