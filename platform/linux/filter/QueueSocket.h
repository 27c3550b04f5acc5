#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>

#include "platform/linux/Backend.h"

struct mnl_socket;

namespace velto::platform {

// One netfilter queue bound on a netlink socket: opening and configuring it, receiving the
// packets the kernel hands over, and sending verdicts. Receiving and sending are safe from many
// threads at once.
class QueueSocket {
 public:
  enum class OpenError { notPermitted, queueTaken, failed };

  struct Settings {
    std::uint16_t queueNumber = 0;
    // How many bytes of each packet are copied to us.
    std::uint32_t copyRange = 256;
    // Packets the kernel keeps waiting for a verdict; past it, packets are dropped, or pass when
    // the queue fails open.
    std::uint32_t maxQueueLength = 8192;
    bool failOpen = false;
    // Report the sending socket's owner with each packet.
    bool withOwner = false;
    // Hand over offloaded packets unsegmented (for readers of headers only).
    bool unsegmented = false;
  };

  struct Packet {
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
    std::optional<std::uint32_t> uid;
    std::span<const std::uint8_t> payload;
  };

  static std::variant<std::unique_ptr<QueueSocket>, OpenError> open(const Settings& settings);
  ~QueueSocket();
  QueueSocket(const QueueSocket&) = delete;
  QueueSocket& operator=(const QueueSocket&) = delete;

  int fd() const;
  // The largest message receive() can be given.
  static constexpr std::size_t kBufferSize = 0xffff + 8192;

  // Reads the messages waiting, without blocking, into `buffer` and calls `onPacket` for each
  // packet in them; false when nothing was waiting.
  bool receive(std::span<char> buffer, const std::function<void(const Packet&)>& onPacket) const;

  // Receives packets and calls `onPacket` for each until `wakeFd` becomes readable. Several
  // threads may serve one queue: each packet wakes one of them.
  void serve(int wakeFd, const std::function<void(const Packet&)>& onPacket) const;

  // Re-injects the packet with `mark` for the rules to act on (NF_REPEAT).
  void repeat(std::uint32_t packetId, std::uint32_t mark) const;

  // Use open().
  QueueSocket(mnl_socket* socket, std::uint16_t queueNumber)
      : socket_(socket), queueNumber_(queueNumber) {}

 private:
  mnl_socket* const socket_;
  const std::uint16_t queueNumber_;
};

const char* openErrorText(QueueSocket::OpenError error);

}  // namespace velto::platform
