#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/DNSProxy.h"

namespace velto::platform {

// Client sockets a test says are some application's; every other socket is nobody's. Records
// every question.
class FakeClientApplications final : public ClientApplications {
 public:
  std::optional<std::string> identifierOf(const ClientSocket& socket) override {
    std::lock_guard guard(lock_);
    asked_.push_back(socket);
    for (const auto& [known, identifier] : owners_) {
      if (known == socket) return identifier;
    }
    return std::nullopt;
  }

  void setOwner(const ClientSocket& socket, std::string identifier) {
    std::lock_guard guard(lock_);
    owners_.emplace_back(socket, std::move(identifier));
  }
  std::vector<ClientSocket> asked() const {
    std::lock_guard guard(lock_);
    return asked_;
  }

  // A local UDP client on 127.0.0.1 at `port`, asking 127.0.0.1:53.
  static ClientSocket loopbackClient(std::uint16_t port) {
    ClientSocket socket;
    socket.client = {127, 0, 0, 1};
    socket.clientPort = port;
    socket.server = {127, 0, 0, 1};
    socket.serverPort = 53;
    return socket;
  }

 private:
  mutable std::mutex lock_;  // guards the two lists
  std::vector<std::pair<ClientSocket, std::string>> owners_;
  std::vector<ClientSocket> asked_;
};

}  // namespace velto::platform
