/*
 * Turns text into socket addresses and back, keeping both families in one zeroed storage that the
 * family field tells how to read. Parsing splits off the port first and leaves the host to
 * parseHost, which tries IPv4 and then IPv6. The other methods treat every family except AF_INET
 * as IPv6, so they are meant for an address that has been filled in.
 */
#include "platform/linux/core/SocketAddress.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

namespace velto::platform {

std::optional<SocketAddress> SocketAddress::parseHost(std::string_view text, std::uint16_t port) {
  SocketAddress address;
  const std::string host(text);
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address.storage);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    address.length = sizeof(sockaddr_in);
    return address;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address.storage);
  std::string bare = host;
  std::uint32_t scope = 0;
  // "fe80::1%eth0" becomes "fe80::1" and the index of eth0. Index 0 means that no interface has
  // that name, so the whole address is refused rather than left without its scope.
  if (const auto percent = host.find('%'); percent != std::string::npos) {
    bare = host.substr(0, percent);
    scope = if_nametoindex(host.substr(percent + 1).c_str());
    if (scope == 0) return std::nullopt;
  }
  if (inet_pton(AF_INET6, bare.c_str(), &v6->sin6_addr) != 1) return std::nullopt;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  address.length = sizeof(sockaddr_in6);
  return address;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The last colon, because an IPv6 host has colons itself: "[::1]:53" splits into "[::1]" and
  // "53". Nothing after it means no port.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing characters such as "53x"; a number too large for `unsigned`
  // comes back as an error, and 65536 fails the range check before the cast could turn it into 0.
  if (error != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return std::nullopt;
  }
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    auto address = parseHost(host, static_cast<std::uint16_t>(port));
    if (!address || address->family() != AF_INET6) return std::nullopt;
    return address;
  }
  auto address = parseHost(host, static_cast<std::uint16_t>(port));
  // An IPv6 host without brackets is refused: "::1:53" would otherwise be read as host "::1" with
  // port 53, though it is also a complete IPv6 address.
  if (!address || address->family() != AF_INET) return std::nullopt;
  return address;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
}

void SocketAddress::setPort(std::uint16_t port) {
  if (family() == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(port);
  } else {
    reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(port);
  }
}

bool SocketAddress::isWildcard() const {
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
}

bool SocketAddress::isLoopback() const {
  if (family() == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr) >> 24) == 127;
  }
  return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr);
}

bool SocketAddress::sameHost(const SocketAddress& other) const {
  if (family() != other.family()) return false;
  if (family() == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr.s_addr ==
           reinterpret_cast<const sockaddr_in*>(&other.storage)->sin_addr.s_addr;
  }
  // The scope is left out too: fe80::1 on two interfaces counts as the same host.
  return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr,
                     &reinterpret_cast<const sockaddr_in6*>(&other.storage)->sin6_addr,
                     sizeof(in6_addr)) == 0;
}

std::string SocketAddress::text() const {
  char host[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, host,
              sizeof host);
    return std::string(host) + ":" + std::to_string(port());
  }
  // Only the address bytes are printed, so a scope does not appear in the text.
  inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, host,
            sizeof host);
  std::string text = "[";
  text += host;
  text += "]:";
  text += std::to_string(port());
  return text;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  // Port, scope and padding bytes all count here. Parsed addresses compare reliably because their
  // storage starts zeroed.
  return length == other.length && std::memcmp(&storage, &other.storage, length) == 0;
}

}  // namespace velto::platform
