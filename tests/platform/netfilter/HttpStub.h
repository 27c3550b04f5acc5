/*
 * Opens one listening TCP socket for each family and port it is given, and runs a thread on each
 * that takes one connection at a time: accept, one read, the fixed reply, close.
 */
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/platform/netfilter/NetworkNamespaces.h"

namespace velto::testing {

// Answers every connection with an empty HTTP response, in the server namespace.
class HttpStub {
 public:
  HttpStub(const NetworkNamespaces& namespaces, std::vector<std::pair<int, std::uint16_t>> ends) {
    for (auto [family, port] : ends) {
      int listener = namespaces.serverSocket(family, SOCK_STREAM, port);
      listeners_.push_back(listener);
      threads_.emplace_back([listener] {
        for (;;) {
          int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (connection < 0) return;
          char request[2048];
          [[maybe_unused]] auto read = ::recv(connection, request, sizeof request, 0);
          constexpr std::string_view kResponse = "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n";
          // MSG_NOSIGNAL turns a client that has already gone into an error, where SIGPIPE would
          // end the test process.
          [[maybe_unused]] auto sent =
              ::send(connection, kResponse.data(), kResponse.size(), MSG_NOSIGNAL);
          ::close(connection);
        }
      });
    }
  }
  ~HttpStub() {
    // Shutdown makes a blocked accept4 fail, which ends the thread. Closing waits for the joins,
    // so no thread can accept on a descriptor number that was reused.
    for (int listener : listeners_) ::shutdown(listener, SHUT_RDWR);
    for (auto& thread : threads_) thread.join();
    for (int listener : listeners_) ::close(listener);
  }

 private:
  std::vector<int> listeners_;
  std::vector<std::thread> threads_;
};

}  // namespace velto::testing
