#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/CodeSigning.h"
#include "platform/DNSProxy.h"
#include "platform/linux/Backend.h"
#include "platform/linux/core/SocketAddress.h"
#include "platform/linux/identity/ProcessLocator.h"

namespace velto::platform {

// The application behind a client socket on this machine, found as the content filter finds the
// sender of a packet: the socket by one exact sock_diag query, its process through the process
// locator, and the identifier through code signing (the executable's canonical path, or our own
// programs' identifiers). Only a client on a loopback address, or on the address it sent to, is
// looked up: for a remote client the kernel's lookup could answer with an unrelated local socket
// that happens to be bound to a wildcard address on the client's port.
class SocketOwnerApplications final : public ClientApplications {
 public:
  SocketOwnerApplications(std::shared_ptr<ProcessLocator> locator,
                          std::shared_ptr<CodeSigning> codeSigning);

  std::optional<std::string> identifierOf(const ClientSocket& socket) override;

  // The two ends as a ClientSocket, IPv4-mapped IPv6 addresses as IPv4 (a dual-stack socket sees
  // IPv4 clients so, while their own sockets are IPv4); nothing unless both are IP addresses of
  // one family.
  static std::optional<ClientSocket> socketOf(ClientSocket::Transport transport,
                                              const SocketAddress& client,
                                              const SocketAddress& server);
  // A loopback client, or one on the address it sent to.
  static bool isLocal(const ClientSocket& socket);

 private:
  const std::shared_ptr<ProcessLocator> locator_;
  const std::shared_ptr<CodeSigning> codeSigning_;
};

}  // namespace velto::platform
