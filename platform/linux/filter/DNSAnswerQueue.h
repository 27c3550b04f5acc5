#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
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

#include "platform/linux/Backend.h"
#include "platform/linux/filter/DNSAnswer.h"
#include "platform/linux/filter/HostNameTable.h"
#include "platform/linux/filter/QueueSocket.h"
#include "platform/linux/identity/ProcessToken.h"
#include "platform/linux/identity/QueuedPacket.h"

namespace velto::platform {

// Learns host names from the DNS answers this machine receives (see FilterChain: UDP from port
// 53, on every interface). A reader thread copies each answer and lets it go on at once, so an
// answer is never held for longer than it takes to read; a second thread finds the process whose
// socket received it and records the names in a HostNameTable.
//
// A resolver often closes its socket as soon as the answer is in, before the answer's receiver
// could be looked up. So the socket is found earlier, from the query, which waits for it as
// every new connection waits for its process to be found: queries to resolvers elsewhere are
// flows the filter decides anyway (hostNameFor notes them), and queries over loopback come
// through this queue and are let go once their process is known. An answer goes to the process
// that sent the query on its socket, else to whoever holds the socket now.
//
// A connection can start while its process's answer is still being attributed (the program got
// the answer the moment it was let go). So a connection whose process has no name for its
// address waits, briefly and only while answers are in flight, for those to be recorded.
class DNSAnswerQueue {
 public:
  using OpenError = QueueSocket::OpenError;

  struct Settings {
    std::uint16_t queueNumber = 1;
    std::uint32_t maxQueueLength = 4096;
    // ORed into the mark of every packet read, so that the rules let it pass the second time.
    std::uint32_t readMark = 0x02000000;
    HostNameTable::Limits limits{};
    // Answers read and waiting for their receiver; past it, an answer goes unrecorded (it is
    // still delivered).
    std::size_t maxWaiting = 4096;
    // The longest a new connection waits for answers in flight.
    std::chrono::milliseconds attributionWait{100};
    // How often the maps of processes that have exited are freed.
    std::chrono::seconds sweepInterval{30};
    // Sockets that sent queries, remembered for their answers.
    std::size_t maxQuerySockets = 4096;
    std::chrono::seconds querySocketLifetime{60};
  };

  // The process owning the socket that sent a packet: a query, or for an answer the packet its
  // receiver would send back (source and destination swapped).
  using ReceiverSource = std::function<std::optional<ProcessToken>(
      const QueuedPacket& reply, std::optional<std::uint32_t> socketUid)>;

  static std::variant<std::unique_ptr<DNSAnswerQueue>, OpenError> open(Settings settings,
                                                                       ReceiverSource receiver);
  ~DNSAnswerQueue();
  DNSAnswerQueue(const DNSAnswerQueue&) = delete;
  DNSAnswerQueue& operator=(const DNSAnswerQueue&) = delete;

  void start();
  // Ends both threads and lets every held query go.
  void stop();

  // The name the process that sent `packet` knows its destination by; see HostNameTable. A packet
  // to port 53 is a query: its socket is noted for the answer.
  std::optional<std::string> hostNameFor(const std::optional<ProcessToken>& process,
                                         const QueuedPacket& packet);

  const HostNameTable& table() const { return table_; }

  // Use open().
  DNSAnswerQueue(Settings settings, ReceiverSource receiver, std::unique_ptr<QueueSocket> socket,
                 int wakeFd);

 private:
  // A query or an answer, as its local socket sends: source is the local end.
  struct Waiting {
    QueuedPacket sent;
    std::optional<std::uint32_t> uid;
    std::optional<DNSAnswer> answer;  // none for a query
    // A query is held until its process is known.
    std::uint32_t packetId = 0;
    std::uint32_t mark = 0;
  };
  // Family, local address and port, remote address and port.
  using SocketKey = std::array<std::uint8_t, 37>;
  struct QuerySocket {
    ProcessToken process;
    std::chrono::steady_clock::time_point expiry;
  };

  void read();
  void attribute();
  void handlePacket(const QueueSocket::Packet& packet);
  void release(std::uint32_t packetId, std::uint32_t mark) const;
  static SocketKey socketKey(const QueuedPacket& sent);
  void noteQuery(const QueuedPacket& query, const ProcessToken& process);
  std::optional<ProcessToken> querier(const QueuedPacket& reply);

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
  std::uint64_t recorded_ = 0;               // guarded by lock_
  bool stopping_ = false;                    // guarded by lock_

  std::mutex socketsLock_;
  absl::flat_hash_map<SocketKey, QuerySocket> querySockets_;  // guarded by socketsLock_
};

}  // namespace velto::platform
