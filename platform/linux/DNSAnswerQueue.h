#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/linux/DNSAnswer.h"
#include "platform/linux/HostNameTable.h"
#include "platform/linux/ProcessToken.h"
#include "platform/linux/QueueSocket.h"
#include "platform/linux/QueuedPacket.h"

namespace velto::platform {

// Learns host names from the DNS answers this machine receives (see FilterChain: UDP from port
// 53, on every interface). A reader thread copies each answer and accepts it at once, so an answer
// is never held for longer than it takes to read; a second thread finds the process whose socket
// received it and records the names in a HostNameTable.
//
// A connection can start while its process's answer is still being attributed (the program got
// the answer the moment it was accepted). So a connection whose process has no name for its
// address waits, briefly and only while answers are in flight, for those to be recorded.
class DNSAnswerQueue {
 public:
  using OpenError = QueueSocket::OpenError;

  struct Settings {
    std::uint16_t queueNumber = 1;
    std::uint32_t maxQueueLength = 4096;
    HostNameTable::Limits limits{};
    // Answers read and waiting for their receiver; past it, an answer goes unrecorded (it is
    // still delivered).
    std::size_t maxWaiting = 4096;
    // The longest a new connection waits for answers in flight.
    std::chrono::milliseconds attributionWait{100};
    // How often the maps of processes that have exited are freed.
    std::chrono::seconds sweepInterval{30};
  };

  // The process owning the socket an answer was delivered to. It is given the packet that socket
  // would send back (source and destination swapped), so it is found as a sender is.
  using ReceiverSource = std::function<std::optional<ProcessToken>(
      const QueuedPacket& reply, std::optional<std::uint32_t> socketUid)>;

  static std::variant<std::unique_ptr<DNSAnswerQueue>, OpenError> open(Settings settings,
                                                                       ReceiverSource receiver);
  ~DNSAnswerQueue();
  DNSAnswerQueue(const DNSAnswerQueue&) = delete;
  DNSAnswerQueue& operator=(const DNSAnswerQueue&) = delete;

  void start();
  // Ends both threads; answers from then on pass untouched once the queue is closed.
  void stop();

  // The name the process that sent `packet` knows its destination by; see HostNameTable.
  std::optional<std::string> hostNameFor(const std::optional<ProcessToken>& process,
                                         const QueuedPacket& packet);

  const HostNameTable& table() const { return table_; }

  // Use open().
  DNSAnswerQueue(Settings settings, ReceiverSource receiver, std::unique_ptr<QueueSocket> socket,
                 int wakeFd);

 private:
  struct Waiting {
    QueuedPacket reply;
    std::optional<std::uint32_t> uid;
    DNSAnswer answer;
  };

  void read();
  void attribute();
  void handlePacket(const QueueSocket::Packet& packet);

  const Settings settings_;
  const ReceiverSource receiver_;
  const std::unique_ptr<QueueSocket> socket_;
  const int wakeFd_;  // an eventfd that ends the reader
  HostNameTable table_;
  std::thread reader_;
  std::thread attributor_;

  std::mutex lock_;
  std::condition_variable waitingChanged_;   // for the attributor
  std::condition_variable recordedChanged_;  // for connections waiting on answers in flight
  std::deque<Waiting> waiting_;              // guarded by lock_
  std::uint64_t arrived_ = 0;                // guarded by lock_
  std::uint64_t recorded_ = 0;               // guarded by lock_; also counts dropped ones
  bool stopping_ = false;                    // guarded by lock_
};

}  // namespace velto::platform
