#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/Backend.h"

namespace velto::platform {

// An IPv4 or IPv6 socket address, compared byte for byte.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  // "127.0.0.1:53", "[::1]:53" or "[fe80::1%eth0]:53"; nothing for anything else.
  static std::optional<SocketAddress> parse(std::string_view text);
  // An address without a port, as in resolv.conf: "127.0.0.1", "::1", "fe80::1%eth0".
  static std::optional<SocketAddress> parseHost(std::string_view text, std::uint16_t port);

  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  void setPort(std::uint16_t port);
  // The wildcard address of its family.
  bool isWildcard() const;
  // 127.0.0.0/8 or ::1.
  bool isLoopback() const;
  // The same host, ports aside.
  bool sameHost(const SocketAddress& other) const;
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }

  std::string text() const;

  bool operator==(const SocketAddress& other) const;
};

}  // namespace velto::platform
