#pragma once

// clang-format off
// A standard header before Asio's: its configuration reads the standard library's macros, and
// every file must see the same configuration.
#include <cstddef>
// clang-format on
#include <array>
#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/namesieve/proxy/DNSServers.h"

// A DNS server for the tests on a loopback address: UDP and TCP on one port, on a thread of its
// own, answering each query the way the test says.
namespace velto::testing {

using Bytes = std::vector<std::uint8_t>;

class LoopbackUpstream {
 public:
  enum class TCPStyle { whole, byteByByte, halfThenClose };
  // The reply to a query, or nothing to stay silent.
  using Answer = std::function<std::optional<Bytes>(const Bytes& query)>;

  // Port 0 picks one that is free for both UDP and TCP.
  LoopbackUpstream(const std::string& address, std::uint16_t port, Answer answer = defaultAnswer,
                   TCPStyle style = TCPStyle::whole)
      : answer_(std::move(answer)), style_(style), udp_(io_), tcp_(io_) {
    bind(asio::ip::make_address(address), port);
    receive();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~LoopbackUpstream() {
    io_.stop();
    thread_.join();
  }

  std::uint16_t port() const { return udp_.local_endpoint().port(); }
  int queries() const {
    std::lock_guard guard(lock_);
    return queries_;
  }
  // True once `count` queries have arrived; false when the deadline passed first.
  bool waitForQueries(int count) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return queries_ >= count; });
  }

  static std::optional<Bytes> silent(const Bytes&) { return std::nullopt; }

 private:
  // The UDP port picked for port 0 may be taken for TCP (by anything else on the machine): then
  // another is picked.
  void bind(const asio::ip::address& address, std::uint16_t port) {
    for (int attempt = 1;; ++attempt) {
      udp_ = asio::ip::udp::socket(io_, {address, port});
      const asio::ip::tcp::endpoint endpoint{address, udp_.local_endpoint().port()};
      std::error_code error;
      tcp_.open(endpoint.protocol(), error);
      if (!error) tcp_.set_option(asio::socket_base::reuse_address(true), error);
      if (!error) tcp_.bind(endpoint, error);
      if (!error) tcp_.listen(asio::socket_base::max_listen_connections, error);
      if (!error) return;
      std::error_code ignored;
      tcp_.close(ignored);
      if (port != 0 || attempt == 20) throw std::system_error(error);
    }
  }

  void receive() {
    udp_.async_receive_from(
        asio::buffer(buffer_), peer_, [this](std::error_code error, std::size_t n) {
          if (!error) {
            countQuery();
            if (auto reply = answer_(Bytes(buffer_.begin(), buffer_.begin() + n))) {
              std::error_code ignored;
              udp_.send_to(asio::buffer(*reply), peer_, 0, ignored);
            }
          }
          receive();
        });
  }

  void accept() {
    tcp_.async_accept([this](std::error_code error, asio::ip::tcp::socket socket) {
      if (!error)
        serve(std::make_shared<asio::ip::tcp::socket>(std::move(socket)),
              std::make_shared<Bytes>());
      accept();
    });
  }

  void serve(std::shared_ptr<asio::ip::tcp::socket> socket, std::shared_ptr<Bytes> pending) {
    auto chunk = std::make_shared<std::array<std::uint8_t, 4096>>();
    socket->async_read_some(asio::buffer(*chunk),
                            [this, socket, pending, chunk](std::error_code error, std::size_t n) {
                              if (error) return;
                              pending->insert(pending->end(), chunk->begin(), chunk->begin() + n);
                              while (pending->size() >= 2) {
                                const std::size_t length = (*pending)[0] << 8 | (*pending)[1];
                                if (pending->size() < length + 2) break;
                                Bytes query(pending->begin() + 2, pending->begin() + 2 + length);
                                pending->erase(pending->begin(), pending->begin() + 2 + length);
                                countQuery();
                                if (auto reply = answer_(query)) respond(*socket, *reply);
                                if (style_ == TCPStyle::halfThenClose) return;
                              }
                              serve(socket, pending);
                            });
  }

  void respond(asio::ip::tcp::socket& socket, const Bytes& reply) {
    Bytes framed{static_cast<std::uint8_t>(reply.size() >> 8),
                 static_cast<std::uint8_t>(reply.size())};
    framed.insert(framed.end(), reply.begin(), reply.end());
    std::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    switch (style_) {
      case TCPStyle::whole:
        asio::write(socket, asio::buffer(framed), ignored);
        break;
      case TCPStyle::byteByByte:
        for (auto byte : framed) asio::write(socket, asio::buffer(&byte, 1), ignored);
        break;
      case TCPStyle::halfThenClose:
        asio::write(socket, asio::buffer(framed.data(), framed.size() / 2), ignored);
        socket.close(ignored);
        break;
    }
  }

  void countQuery() {
    std::lock_guard guard(lock_);
    ++queries_;
    changed_.notify_all();
  }

  Answer answer_;
  TCPStyle style_;
  asio::io_context io_;
  asio::ip::udp::socket udp_;
  asio::ip::tcp::acceptor tcp_;
  asio::ip::udp::endpoint peer_;
  std::array<std::uint8_t, 65536> buffer_{};
  mutable std::mutex lock_;  // guards queries_
  std::condition_variable changed_;
  int queries_ = 0;
  std::thread thread_;
};

// Waits for one optional result with a deadline.
template <class T>
class Awaited {
 public:
  std::function<void(T)> callback() {
    return [this](T value) {
      std::lock_guard guard(lock_);
      ++calls_;
      value_ = std::move(value);
      changed_.notify_all();
    };
  }
  bool wait(std::chrono::seconds deadline = std::chrono::seconds(10)) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, deadline, [&] { return calls_ > 0; });
  }
  T value() {
    std::lock_guard guard(lock_);
    return *value_;
  }
  int calls() {
    std::lock_guard guard(lock_);
    return calls_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int calls_ = 0;
  std::optional<T> value_;
};

}  // namespace velto::testing
