// resolv.conf text and listen addresses: the nameservers found are words of the input, and an
// address that parses prints back to a form that parses to the same address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/linux/core/SocketAddress.h"
#include "platform/linux/dns/ResolvConfSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& server : velto::platform::ResolvConfSettings::parseNameservers(text)) {
    if (server.empty() || text.find(server) == std::string_view::npos) std::abort();
    if (server.find_first_of(" \t\n#;") != std::string::npos) std::abort();
  }
  if (const auto address = velto::platform::SocketAddress::parse(text)) {
    const auto again = velto::platform::SocketAddress::parse(address->text());
    // Scoped IPv6 addresses print without their scope; everything else round-trips.
    const bool scoped = text.find('%') != std::string_view::npos;
    if (!scoped && (!again || !(*again == *address))) std::abort();
  }
  return 0;
}
