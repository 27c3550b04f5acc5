#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/linux/Backend.h"
#include "platform/linux/identity/ProcessToken.h"
#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {

// Finds the process that owns a socket by walking /proc/PID/fd. A full walk costs milliseconds
// and grows with the machine's open descriptors, so it looks first at the processes that owned
// the last sockets it found (a program that opens one connection usually opens more), and in
// each of them first at the descriptor numbers of its last sockets (a closed socket's number is
// the next one handed out), then among the sockets its last walk saw, then walks it; then at the
// processes of the socket's owner, newest first; then at every process. Safe on any thread; the
// threads that use one locator must share a network namespace (its sock_diag sockets are kept for
// reuse).
class ProcessLocator {
 public:
  // How many recent owners are tried first.
  static constexpr std::size_t kRecentOwners = 16;

  ProcessLocator();
  ~ProcessLocator();
  ProcessLocator(const ProcessLocator&) = delete;
  ProcessLocator& operator=(const ProcessLocator&) = delete;

  // The process holding the socket; nothing when none does (it closed, or belongs to the kernel
  // or another pid namespace).
  std::optional<pid_t> ownerOf(std::uint64_t socketInode, std::optional<std::uint32_t> uid);

  // The 32-byte token of the process that sent a queued packet, found by the socket that sent it;
  // nothing when it cannot be told.
  std::optional<std::vector<std::uint8_t>> tokenFor(const QueuedPacket& packet,
                                                    std::optional<std::uint32_t> uid);

 private:
  struct Owner;
  struct Found {
    std::shared_ptr<Owner> owner;
    ProcessToken token;
  };

  std::optional<Found> find(std::uint64_t socketInode, std::optional<std::uint32_t> uid);
  void remember(const std::shared_ptr<Owner>& owner);

  // A sock_diag socket from the pool, or a new one; back into the pool after the lookup.
  int takeDiagSocket();
  void returnDiagSocket(int fd);

  std::mutex poolLock_;
  std::vector<int> diagSockets_;  // idle, guarded by poolLock_

  std::mutex recentLock_;
  std::deque<std::shared_ptr<Owner>> recent_;  // most recent first, guarded by recentLock_
};

}  // namespace velto::platform
