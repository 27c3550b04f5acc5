#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "namesieve/dns/DNSMessage.h"
#include "namesieve/dns/DNSTCP.h"
#include "platform/DNSProxy.h"
#include "platform/Dispatch.h"

namespace velto::namesieve {

class DNSProxyProvider;

// Serves one stream flow (DNS over TCP): cuts the client's bytes into messages, decides each,
// and writes the replies back framed, one write at a time, in the order they became ready (not
// necessarily query order; clients match replies by ID). It closes the flow once the client has
// stopped sending, nothing is outstanding upstream and every queued reply has been written.
//
// What one client can make it hold is bounded (Limits): queries in flight, reply bytes waiting
// for the client, and time. A frame too short to hold a DNS header closes the flow at once.
//
// Owned only by its outstanding callbacks; every callback holds the provider weakly.
class TCPFlowSession : public std::enable_shared_from_this<TCPFlowSession> {
 public:
  struct Limits {
    // Forwarded queries of one flow awaiting their reply: reading pauses at the bound and goes on
    // as they finish (RFC 7766 6.2.1.1 lets a server limit pipelining).
    std::int64_t maxInFlight = 32;
    // Forwarded queries of every flow together awaiting their reply, each with an upstream
    // connection of its own; a query beyond the bound gets SERVFAIL at once.
    std::int64_t maxInFlightTotal = 1024;
    // Framed reply bytes waiting for the client, the write in progress included: a client that
    // lets more pile up (one that never reads) is dropped. Room for a few replies of the largest
    // size.
    std::size_t maxPendingWriteBytes = 256 * 1024;
    // A flow with no query in flight that sends no whole query, or takes no reply, for this long
    // is closed. RFC 7766 6.2.3 asks for seconds; this covers idle clients and slow ones alike
    // (half a frame, or a reply left unread, is no progress).
    std::chrono::nanoseconds idleTimeout = std::chrono::seconds(10);
  };

  struct State {
    bool readClosed = false;
    std::int64_t inFlight = 0;
    bool closed = false;
    // Reading waits for a forwarded query to finish: the flow has maxInFlight of them.
    bool paused = false;
  };

  static std::shared_ptr<TCPFlowSession> create(std::weak_ptr<DNSProxyProvider> provider,
                                                std::shared_ptr<platform::StreamFlow> flow);

  TCPFlowSession(const TCPFlowSession&) = delete;
  TCPFlowSession& operator=(const TCPFlowSession&) = delete;

  void start();

  State stateForTesting() const;

 private:
  TCPFlowSession(std::weak_ptr<DNSProxyProvider> provider,
                 std::shared_ptr<platform::StreamFlow> flow);

  void opened(const std::optional<platform::FlowError>& error);
  void read();
  void handleData(std::optional<platform::Bytes> data, std::optional<platform::FlowError> error);
  bool takeMessages(DNSProxyProvider& provider);
  void handleMessage(DNSProxyProvider& provider, platform::Bytes message);
  void forward(DNSProxyProvider& provider, platform::Bytes message, DNSMessage::Query query);
  void replied(const platform::Bytes& message, const DNSMessage::Query& query,
               std::optional<platform::Bytes> reply);
  void enqueueReply(const platform::Bytes& reply);
  void enqueue(platform::Bytes framed);
  void writeNext();
  void written(const std::optional<platform::FlowError>& error);
  void closeIfDone();
  void abort();
  void markClosed();
  bool isClosed() const;
  void noteProgress();
  void scheduleIdleCheck(DNSProxyProvider& provider, std::chrono::nanoseconds delay);
  void checkIdle();

  const std::weak_ptr<DNSProxyProvider> provider_;
  const std::shared_ptr<platform::StreamFlow> flow_;
  const Limits limits_;
  const std::shared_ptr<const platform::Clock> clock_;
  // Only touched by one reader at a time: the read completion, or the reply that ends a pause
  // (no read is outstanding then).
  DNSTCP::Reassembler reassembler_;
  mutable std::mutex stateLock_;  // guards the three fields below
  State state_;
  // Uptime of the last whole query taken or reply written.
  std::chrono::nanoseconds lastProgress_{0};
  std::shared_ptr<platform::WorkItem> idleCheck_;
  std::mutex writeLock_;  // guards the four fields below; never held with stateLock_
  std::deque<platform::Bytes> writeQueue_;
  bool writing_ = false;               // a write is outstanding or about to be issued
  std::size_t pendingWriteBytes_ = 0;  // queued and being written
  std::size_t writingBytes_ = 0;       // of the write outstanding
  const std::optional<std::string> sourceApp_;
};

}  // namespace velto::namesieve
