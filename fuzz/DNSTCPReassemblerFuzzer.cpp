// The reassembler reads a stream that the client or an upstream server controls, in pieces the
// network chooses. Any chunking of a stream must yield the same messages as feeding it whole, and
// the messages framed again followed by what stays buffered must give back the stream.
//
// Input: one byte that seeds the chunk sizes, then the stream.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "namesieve/dns/DNSTCP.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using velto::namesieve::DNSTCP::Reassembler;

void require(bool condition) {
  if (!condition) std::abort();
}

void drain(Reassembler& reassembler, std::vector<Bytes>& messages) {
  while (auto message = reassembler.nextMessage()) messages.push_back(std::move(*message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] | 1u;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  Reassembler whole;
  std::vector<Bytes> expected;
  whole.append(stream);
  drain(whole, expected);

  Reassembler pieces;
  std::vector<Bytes> received;
  std::size_t offset = 0;
  while (offset < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    // Mostly small pieces, sometimes empty ones, now and then a large one.
    std::size_t length = (seed >> 16) % 8 == 0 ? (seed >> 8) % 70000 : (seed >> 16) % 5;
    length = std::min(length, stream.size() - offset);
    pieces.append(stream.subspan(offset, length));
    drain(pieces, received);
    offset += length;
  }
  require(received == expected);
  const auto restWhole = whole.buffer();
  const auto restPieces = pieces.buffer();
  require(Bytes(restWhole.begin(), restWhole.end()) == Bytes(restPieces.begin(), restPieces.end()));

  Bytes reframed;
  for (const auto& message : expected) {
    const auto framed = velto::namesieve::DNSTCP::frame(message);
    require(framed.has_value());
    reframed.insert(reframed.end(), framed->begin(), framed->end());
  }
  reframed.insert(reframed.end(), restWhole.begin(), restWhole.end());
  require(reframed == Bytes(stream.begin(), stream.end()));
  // What stays is an incomplete frame: shorter than its length prefix says.
  require(restWhole.size() < 2 || restWhole.size() < 2u + (restWhole[0] << 8 | restWhole[1]));
  return 0;
}
