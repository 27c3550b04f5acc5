/*
 * Opens one unconnected datagram socket at construction and addresses each message separately, so
 * a manager that comes back at the same address is reached without reconnecting. Failures show
 * only in the log, through a flag shared by all calling threads.
 */
#include "platform/linux/core/ServiceNotifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <system_error>

namespace velto::platform {

ServiceNotifier::ServiceNotifier(std::optional<std::string> address, Logger logger)
    : address_(std::move(address)), logger_(std::move(logger)) {
  if (address_) fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::notify(std::string_view state) {
  if (!address_) return;
  int error = fd_ < 0 ? EMFILE : 0;
  if (error == 0) {
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    // Relies on an address of 1 to 107 bytes: the copy has no bound of its own, and front() needs
    // a first byte. "/run/x" counts 7 bytes with its NUL, "\0ab" counts 3.
    std::memcpy(peer.sun_path, address_->data(), address_->size());
    // An abstract name is exactly its bytes; a path ends at its NUL.
    auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_->size() +
                                         (address_->front() == '\0' ? 0 : 1));
    ssize_t sent = ::sendto(fd_, state.data(), state.size(), MSG_NOSIGNAL,
                            reinterpret_cast<const sockaddr*>(&peer), length);
    if (sent < 0) error = errno;
  }
  std::string shown = address_->front() == '\0' ? "@" + address_->substr(1) : *address_;
  if (error != 0) {
    // exchange returns the old value, so of several threads failing together only the one that
    // flips the flag logs.
    if (!failing_.exchange(true))
      logger_.error("could not tell the service manager {} at {}: {}", publicValue(state),
                    publicValue(shown), publicValue(std::generic_category().message(error)));
  } else if (failing_.exchange(false)) {
    logger_.info("the service manager at {} gets messages again", publicValue(shown));
  }
}

}  // namespace velto::platform
