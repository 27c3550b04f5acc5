// The GUI's response files and the request files are read from a directory that the GUI's user
// can write. Decoding must absorb any bytes, and what decodes must survive a round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::flowsieve;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);

  if (auto response = PromptResponse::decode(bytes)) {
    auto again = PromptResponse::decode(response->encode());
    if (!again || !(*again == *response)) std::abort();
  }
  if (auto request = PromptRequest::decode(bytes)) {
    auto encoded = request->encode();
    if (!encoded) std::abort();
    auto again = PromptRequest::decode(*encoded);
    // Text that was not valid UTF-8 cannot have come out of a JSON parser, so a decoded
    // request encodes to the same fields; the timestamp keeps whole seconds only.
    if (!again || again->flowID != request->flowID ||
        again->bundleIdentifier != request->bundleIdentifier ||
        again->hostname != request->hostname || again->destinationKey != request->destinationKey ||
        again->destinationPort != request->destinationPort) {
      std::abort();
    }
  }
  return 0;
}
