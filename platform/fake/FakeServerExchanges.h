#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/DNSProxy.h"
#include "platform/Dispatch.h"

namespace velto::platform {

// Servers for tests on virtual time: datagram and stream exchanges answered the way the test says,
// each step a task on a queue of the given dispatch, and each time limit an item due on its
// clock. Nothing happens until the test runs the dispatch; then a silent server costs exactly its
// time limit.
class FakeServerExchanges final : public DatagramExchanges,
                                  public StreamExchanges,
                                  public std::enable_shared_from_this<FakeServerExchanges> {
 public:
  // The reply to a request as it was sent, or nothing to stay silent.
  using Answer = std::function<std::optional<Bytes>(const Bytes& request)>;
  // How a reply reaches the reader of a stream: in one piece, a byte at a time, or half of it
  // before the server closes; or a receive error instead of a reply (datagrams too).
  enum class Delivery { whole, byteByByte, halfThenClose, receiveError };
  struct Server {
    Answer datagram;
    Answer stream;
    Delivery delivery = Delivery::whole;
  };
  struct Request {
    std::string server;
    std::uint16_t port;
    Bytes bytes;
    bool stream;
  };

  static constexpr const char* kReceiveError = "Connection reset by peer";

  static std::shared_ptr<FakeServerExchanges> create(const std::shared_ptr<Dispatch>& dispatch);

  // A server at `address`. An address without one refuses every connection at once.
  void setServer(const std::string& address, Server server);
  // Replies wait until release; time limits and cancels still end exchanges meanwhile.
  void hold();
  void release();

  // Every exchange asked for, in order.
  std::vector<Request> requests() const;
  // Exchanges that have not ended.
  std::size_t openCount() const;

  std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                           const Bytes& datagram, std::chrono::nanoseconds timeout,
                                           DatagramExchanges::Completion completion) override;
  std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                           const Bytes& request, std::chrono::nanoseconds timeout,
                                           Reader reader,
                                           StreamExchanges::Completion completion) override;

 private:
  struct Open {
    DatagramExchanges::Completion datagramCompletion{};
    Reader reader{};
    StreamExchanges::Completion streamCompletion{};
    std::shared_ptr<WorkItem> timeLimit{};
  };
  class Handle;

  explicit FakeServerExchanges(std::shared_ptr<Queue> queue);

  std::shared_ptr<ServerExchange> start(Request request, std::chrono::nanoseconds timeout,
                                        Open open);
  // Answers the exchange as its server says.
  void answer(std::uint64_t id, const Request& request);
  void deliver(std::uint64_t id, const Server& server, const Bytes& reply, bool stream);
  // Hands bytes to the reader; true when the reader took its reply, which ends the exchange.
  bool read(std::uint64_t id, const Bytes& bytes);
  // Ends an open exchange: with the reply over UDP, with the error over TCP.
  void end(std::uint64_t id, std::optional<Bytes> reply = std::nullopt,
           std::optional<FlowError> error = std::nullopt);

  const std::shared_ptr<Queue> queue_;
  mutable std::mutex lock_;  // guards the fields below
  std::map<std::string, Server> servers_;
  std::map<std::uint64_t, Open> open_;
  std::vector<Request> requests_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::uint64_t nextID_ = 0;
};

}  // namespace velto::platform
