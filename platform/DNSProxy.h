#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// What a DNS proxy gets from the machine: the flows of DNS traffic that clients send it, and the
// system's resolver configuration. The Linux backend serves sockets it listens on; the fakes in
// platform/fake/ let tests script every call.
namespace velto::platform {

using Bytes = std::vector<std::uint8_t>;

// An error reported by a flow operation, with a description for people.
struct FlowError {
  std::string localizedDescription;
};
using FlowCompletion = std::function<void(std::optional<FlowError>)>;

// One end of a datagram exchange, as the platform delivered it. Opaque to the proxy: it is only
// kept and handed back with the reply.
class FlowEndpoint {
 public:
  virtual ~FlowEndpoint() = default;
  // For logs and tests.
  virtual std::string description() const = 0;
};

// The two ends of a client's DNS traffic as the network saw them: where the client sent from and
// where it sent to. Plain data, so that the proxy can keep it for a later lookup.
struct ClientSocket {
  enum class Transport : std::uint8_t { udp, tcp };
  Transport transport = Transport::udp;
  bool ipv6 = false;
  std::array<std::uint8_t, 16> client{};  // an IPv4 address fills the first four bytes
  std::uint16_t clientPort = 0;
  std::array<std::uint8_t, 16> server{};
  std::uint16_t serverPort = 0;

  bool operator==(const ClientSocket&) const = default;
};

// Finds the application on this machine whose socket is a client's end. Slow (it may look through
// every process's open descriptors), so it is asked only about what is about to be written down.
// Callable from any thread.
class ClientApplications {
 public:
  virtual ~ClientApplications() = default;
  // The identifier of the application (as the content filter names applications), or nothing when
  // the client is on another machine, its socket or process is gone, or it cannot be identified.
  virtual std::optional<std::string> identifierOf(const ClientSocket& socket) = 0;
};

// A flow of DNS traffic from one client. The platform may call completions on any of its
// threads, and completions of different operations of one flow at the same time.
class Flow {
 public:
  virtual ~Flow() = default;

  // Opens the flow with no local endpoint; the completion reports an optional error.
  virtual void open(FlowCompletion completion) = 0;
  // Closes one side, with an optional error to report to the client. Read side first.
  virtual void closeRead(std::optional<FlowError> error) = 0;
  virtual void closeWrite(std::optional<FlowError> error) = 0;
  // The signing identifier of the application that sent the traffic, when it is known.
  virtual std::optional<std::string> sourceAppSigningIdentifier() const = 0;
  // The client's socket: of the datagrams that came with `endpoint` on a datagram flow, of the
  // stream on a stream flow (`endpoint` null). Nothing where the platform cannot tell. Cheap.
  virtual std::optional<ClientSocket> clientSocket(const FlowEndpoint* endpoint) const {
    (void)endpoint;
    return std::nullopt;
  }
};

// Datagrams to and from any number of endpoints. Every datagram read comes with the endpoint it
// was sent to; a reply written with that endpoint goes back as coming from it.
class DatagramFlow : public Flow {
 public:
  using Endpoints = std::vector<std::shared_ptr<const FlowEndpoint>>;
  // Datagrams and their endpoints in the same order, or an error. Both lists absent or empty
  // without an error: the client will send nothing more.
  using ReadCompletion =
      std::function<void(std::optional<std::vector<Bytes>> datagrams,
                         std::optional<Endpoints> endpoints, std::optional<FlowError> error)>;

  // One read at a time: the next read is issued after the completion of the previous one.
  virtual void readDatagrams(ReadCompletion completion) = 0;
  virtual void writeDatagrams(std::vector<Bytes> datagrams, Endpoints endpoints,
                              FlowCompletion completion) = 0;
};

// A byte stream (DNS over TCP).
class StreamFlow : public Flow {
 public:
  // Bytes, or an error; absent or empty bytes without an error: the client closed its side.
  using ReadCompletion =
      std::function<void(std::optional<Bytes> data, std::optional<FlowError> error)>;

  // One read at a time, as for datagrams.
  virtual void readData(ReadCompletion completion) = 0;
  // At most one write outstanding at a time.
  virtual void writeData(Bytes data, FlowCompletion completion) = 0;
};

// One exchange with a server, started by DatagramExchanges or StreamExchanges.
class ServerExchange {
 public:
  virtual ~ServerExchange() = default;
  // Ends the exchange as failed if it is still open; from any thread. Its completion runs later,
  // on the exchange's thread.
  virtual void cancel() = 0;
};

// Asks servers over UDP the way a DNS forwarder does: every exchange opens a new UDP socket
// connected to its server, sends one datagram, takes the first datagram that comes back on that
// socket and closes it. Sockets are never shared or reused.
class DatagramExchanges {
 public:
  // The datagram that came back (possibly empty), or the error met receiving it; neither when the
  // socket could not be opened, connected or written to, when the time ran out or when the
  // exchange was cancelled.
  using Completion =
      std::function<void(std::optional<Bytes> reply, std::optional<FlowError> receiveError)>;

  virtual ~DatagramExchanges() = default;

  // Starts an exchange with `server` (an IP address as text) on `port`, given `timeout` to
  // answer. The completion runs exactly once, on the thread that serves the exchange: the calling
  // thread when it serves exchanges itself, and then possibly before this returns.
  virtual std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                                   const Bytes& datagram,
                                                   std::chrono::nanoseconds timeout,
                                                   Completion completion) = 0;
};

// Asks servers over TCP the way a DNS forwarder does: every exchange opens a new connection to its
// server, writes the request, hands what the server sends to a reader as it arrives until the
// reader has its reply, and closes the connection. Connections are never shared or reused.
//
// The platform knows nothing of what the bytes mean: the reader decides when a reply is whole
// (for DNS, once a length-prefixed message has arrived), so the framing stays with its users.
class StreamExchanges {
 public:
  // Takes the next bytes from the server (never empty); true when the reply is whole, which ends
  // the exchange. Runs on the exchange's thread, never after its completion.
  using Reader = std::function<bool(std::span<const std::uint8_t> bytes)>;
  // The end of the exchange: the error met receiving, if any. The reply is whatever the reader
  // took; it is whole only when the reader said so. No error and no whole reply: the connection
  // could not be made or written to, the server closed its side first, the time ran out or the
  // exchange was cancelled.
  using Completion = std::function<void(std::optional<FlowError> receiveError)>;

  virtual ~StreamExchanges() = default;

  // Starts an exchange with `server` (an IP address as text) on `port`, writing `request`, given
  // `timeout` for all of it. The completion runs exactly once, after the last read, on the thread
  // that serves the exchange: the calling thread when it serves exchanges itself, and then
  // possibly before this returns.
  virtual std::shared_ptr<ServerExchange> exchange(const std::string& server, std::uint16_t port,
                                                   const Bytes& request,
                                                   std::chrono::nanoseconds timeout, Reader reader,
                                                   Completion completion) = 0;
};

// One entry of the system's resolver configuration.
struct DNSSettings {
  std::vector<std::string> servers;
  // The names these servers are for (split DNS); absent or empty: every name.
  std::optional<std::vector<std::string>> matchDomains{};

  bool operator==(const DNSSettings&) const = default;
};

// The system's current resolver configuration. Read for every forwarded query, so it must be
// cheap and callable from any thread.
class DNSSettingsSource {
 public:
  virtual ~DNSSettingsSource() = default;
  virtual std::optional<std::vector<DNSSettings>> systemDNSSettings() const = 0;
};

// Takes the flows that the platform hands over; returns whether the flow is taken.
using NewFlowHandler = std::function<bool(const std::shared_ptr<Flow>& flow)>;

}  // namespace velto::platform
