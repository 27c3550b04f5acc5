/*
 * Converts a prompt request to the JSON text of its file and back. Encoding leaves out absent
 * optional members, and decoding accepts them as missing, so the two agree. Decoding validates
 * every member it uses and returns nothing rather than a partly filled request.
 */
#include "flowsieve/prompting/PromptRequest.h"

#include "flowsieve/prompting/PromptJson.h"
#include "shared/DateFormat.h"

namespace velto::flowsieve {

using promptjson::Json;

std::optional<std::string> PromptRequest::encode() const {
  Json json;
  // The JSON type keeps insertion order, so the order of these assignments is the order in the
  // file.
  json["flowID"] = flowID.toString();
  json["bundleIdentifier"] = bundleIdentifier;
  json["appName"] = appName;
  json["destinationIP"] = destinationIP;
  json["destinationPort"] = destinationPort;
  if (hostname) json["hostname"] = *hostname;
  json["protocolType"] = protocolType;
  json["timestamp"] = shared::internetDateTime(timestamp);
  if (destinationKey) json["destinationKey"] = *destinationKey;
  return promptjson::dump(json);
}

namespace {
// The clock counts nanoseconds in 64 bits: about the years 1677 to 2262. A request dated
// outside them is not one FlowSieve wrote.
bool representable(shared::IsoDateTime date) {
  using namespace std::chrono;
  // Casting to microseconds truncates towards zero, so both bounds lie inside the clock's range
  // and a date strictly between them converts to nanoseconds without overflow.
  constexpr auto earliest = time_point_cast<microseconds>(system_clock::time_point::min());
  constexpr auto latest = time_point_cast<microseconds>(system_clock::time_point::max());
  return date > earliest && date < latest;
}
}  // namespace

std::optional<PromptRequest> PromptRequest::decode(std::string_view bytes) {
  auto json = promptjson::parseObject(bytes);
  if (!json) return std::nullopt;
  // These pointers refer to strings inside the parsed document, which must stay alive until they
  // are copied into the request.
  const auto* id = promptjson::text(*json, "flowID");
  const auto* bundle = promptjson::text(*json, "bundleIdentifier");
  const auto* name = promptjson::text(*json, "appName");
  const auto* address = promptjson::text(*json, "destinationIP");
  const auto* protocol = promptjson::text(*json, "protocolType");
  const auto* time = promptjson::text(*json, "timestamp");
  auto port = json->find("destinationPort");
  // The unsigned check turns away negative, fractional and quoted ports. The value is compared at
  // 64 bits before it is narrowed; otherwise 65536 would wrap to 0 and pass.
  if (!id || !bundle || !name || !address || !protocol || !time || port == json->end() ||
      !port->is_number_unsigned() || port->get<std::uint64_t>() > 65535) {
    return std::nullopt;
  }
  auto uuid = platform::Uuid::parse(*id);
  auto date = shared::parseIsoDateTime(*time);
  // optionalText only ever clears this flag, so a single test after both calls catches a mistyped
  // member in either.
  bool valid = true;
  PromptRequest request;
  request.hostname = promptjson::optionalText(*json, "hostname", valid);
  request.destinationKey = promptjson::optionalText(*json, "destinationKey", valid);
  if (!uuid || !date || !valid || !representable(*date)) return std::nullopt;
  request.flowID = *uuid;
  request.bundleIdentifier = *bundle;
  request.appName = *name;
  request.destinationIP = *address;
  request.destinationPort = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  request.protocolType = *protocol;
  // The cast to the clock's finer unit multiplies the count, which is why the range had to be
  // checked first.
  request.timestamp = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*date);
  return request;
}

}  // namespace velto::flowsieve
