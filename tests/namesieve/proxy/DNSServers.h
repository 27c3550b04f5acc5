#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "namesieve/dns/DNSTCP.h"
#include "platform/fake/FakeServerExchanges.h"

// DNS queries and answers for the tests, and DNS servers for the fake exchanges.
namespace velto::testing {

using Bytes = std::vector<std::uint8_t>;

// A query of type A for `name` with the given ID, RD set, class IN.
inline Bytes makeQuery(const std::string& name, std::uint16_t id = 0x1234,
                       std::uint16_t qtype = 1) {
  Bytes query{static_cast<std::uint8_t>(id >> 8),
              static_cast<std::uint8_t>(id),
              0x01,
              0x00,
              0x00,
              0x01,
              0x00,
              0x00,
              0x00,
              0x00,
              0x00,
              0x00};
  std::size_t start = 0;
  while (start <= name.size() && !name.empty()) {
    auto dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    query.push_back(static_cast<std::uint8_t>(dot - start));
    query.insert(query.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                 name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  query.push_back(0);
  query.insert(query.end(), {static_cast<std::uint8_t>(qtype >> 8),
                             static_cast<std::uint8_t>(qtype), 0x00, 0x01});
  return query;
}

// The query turned into a reply (QR and RA set), plus a marker byte so that a test can tell the
// server's reply from anything built locally.
inline Bytes defaultAnswer(const Bytes& query) {
  Bytes reply = query;
  if (reply.size() >= 4) {
    reply[2] |= 0x80;
    reply[3] |= 0x80;
  }
  reply.push_back(0xAB);
  return reply;
}

// A server for the fake exchanges that answers a query with `answer` over UDP, and a framed query
// with the framed answer over TCP (delivered as `delivery` says); an answer of nothing is silence.
inline platform::FakeServerExchanges::Server dnsServer(
    std::function<std::optional<Bytes>(const Bytes&)> answer = defaultAnswer,
    platform::FakeServerExchanges::Delivery delivery =
        platform::FakeServerExchanges::Delivery::whole) {
  auto framed = [answer](const Bytes& request) -> std::optional<Bytes> {
    namesieve::DNSTCP::Reassembler reassembler;
    reassembler.append(request);
    const auto query = reassembler.nextMessage();
    const auto reply = query ? answer(*query) : std::nullopt;
    return reply ? namesieve::DNSTCP::frame(*reply) : std::nullopt;
  };
  return {.datagram = answer, .stream = framed, .delivery = delivery};
}

inline std::optional<Bytes> silence(const Bytes&) { return std::nullopt; }

}  // namespace velto::testing
