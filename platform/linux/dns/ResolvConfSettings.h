#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/GuardedValue.h"
#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"

namespace velto::platform {

// The system's resolvers from a resolv.conf-format file: its "nameserver" lines are the servers
// of one settings entry without match domains. The file is read at start and again whenever it
// changes (an inotify watch on its directory), never on a query, so a change applies to the
// queries after it.
//
// A server on which the proxy itself listens is left out: forwarding to it would loop forever.
// That is a server whose address is one the proxy listens on at the upstream port, or any local
// address when the proxy listens on a wildcard address at that port. The same address at another
// port is a different server and stays.
class ResolvConfSettings final : public DNSSettingsSource {
 public:
  static std::shared_ptr<ResolvConfSettings> create(std::filesystem::path file,
                                                    std::vector<SocketAddress> listening,
                                                    std::uint16_t upstreamPort);
  ~ResolvConfSettings() override;

  ResolvConfSettings(const ResolvConfSettings&) = delete;
  ResolvConfSettings& operator=(const ResolvConfSettings&) = delete;

  std::optional<std::vector<DNSSettings>> systemDNSSettings() const override;

  // The "nameserver" addresses of a resolv.conf text, in order.
  static std::vector<std::string> parseNameservers(std::string_view text);

  // Reads the file again now.
  void reload();

 private:
  ResolvConfSettings(std::filesystem::path file, std::vector<SocketAddress> listening,
                     std::uint16_t upstreamPort);
  void watch();
  bool loopsBack(const std::string& server) const;

  const std::filesystem::path file_;
  const std::vector<SocketAddress> listening_;
  const std::uint16_t upstreamPort_;
  velto::base::GuardedValue<std::vector<DNSSettings>> settings_;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
  std::thread watcher_;
};

}  // namespace velto::platform
