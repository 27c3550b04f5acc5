#include "flowsieve/rules/RuleDocuments.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace velto::flowsieve {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

std::optional<Json> parse(std::string_view bytes) {
  Json document = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  return document;
}

// A key that is missing and a key whose value is null are the same: nothing.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

const std::string* string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

// Integers must be written as JSON integers: 443.0 or 4.43e2 is a decoding error. The parser keeps
// such a number only as a double, whose text is gone, so accepting it would silently round large
// values (9007199254740993.0 reads as ...992); and a writer that means an integer writes one.
std::optional<std::int64_t> integer(const Json& object, std::string_view key, std::int64_t low,
                                    std::int64_t high) {
  const Json* value = member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  if (!value->is_number_integer()) return std::nullopt;
  auto number = value->get<std::int64_t>();
  if (number < low || number > high) return std::nullopt;
  return number;
}

std::optional<platform::Uuid> uuid(const Json& object) {
  const std::string* text = string(object, "id");
  return text ? platform::Uuid::parse(*text) : std::nullopt;
}

std::optional<RuleVerdict> verdict(const Json& object) {
  const std::string* text = string(object, "verdict");
  return text ? ruleVerdictFromRawText(*text) : std::nullopt;
}

std::optional<DestinationRule> decodeDestinationRule(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = uuid(object);
  const std::string* destination = string(object, "destination");
  auto ruleVerdict = verdict(object);
  if (!id || !destination || !ruleVerdict) return std::nullopt;
  DestinationRule rule{
      .id = *id, .destination = *destination, .port = std::nullopt, .verdict = *ruleVerdict};
  if (member(object, "port")) {
    auto port = integer(object, "port", 0, std::numeric_limits<std::uint16_t>::max());
    if (!port) return std::nullopt;
    rule.port = static_cast<std::uint16_t>(*port);
  }
  return rule;
}

// Absent, null and [] all decode to "no exceptions"; only an array is kept as one.
bool decodeDestinationRules(const Json& object, AppRule& rule) {
  const Json* list = member(object, "destinationRules");
  if (!list) return true;
  if (!list->is_array()) return false;
  auto& rules = rule.destinationRules.emplace();
  rules.reserve(list->size());
  for (const Json& element : *list) {
    auto decoded = decodeDestinationRule(element);
    if (!decoded) return false;
    rules.push_back(std::move(*decoded));
  }
  return true;
}

std::optional<AppRule> decodeAppRule(const Json& object) {
  if (!object.is_object()) return std::nullopt;
  auto id = uuid(object);
  const std::string* bundleIdentifier = string(object, "bundleIdentifier");
  const std::string* appName = string(object, "appName");
  const std::string* appPath = string(object, "appPath");
  auto appVerdict = verdict(object);
  const std::string* lastSeenText = string(object, "lastSeen");
  auto lastSeen = lastSeenText ? parseIsoDateTime(*lastSeenText) : std::nullopt;
  auto connectionCount =
      integer(object, "connectionCount", std::numeric_limits<std::int64_t>::min(),
              std::numeric_limits<std::int64_t>::max());
  if (!id || !bundleIdentifier || !appName || !appPath || !appVerdict || !lastSeen ||
      !connectionCount) {
    return std::nullopt;
  }
  AppRule rule{.id = *id,
               .bundleIdentifier = *bundleIdentifier,
               .appName = *appName,
               .appPath = *appPath,
               .verdict = *appVerdict,
               .lastSeen = *lastSeen,
               .connectionCount = *connectionCount,
               .destinationRules = std::nullopt};
  if (!decodeDestinationRules(object, rule)) return std::nullopt;
  return rule;
}

OrderedJson encodeDestinationRule(const DestinationRule& rule) {
  OrderedJson object = {{"id", rule.id.toString()}, {"destination", rule.destination}};
  if (rule.port) object["port"] = *rule.port;
  object["verdict"] = rawText(rule.verdict);
  return object;
}

OrderedJson encodeAppRule(const AppRule& rule) {
  OrderedJson object = {{"id", rule.id.toString()},
                        {"bundleIdentifier", rule.bundleIdentifier},
                        {"appName", rule.appName},
                        {"appPath", rule.appPath},
                        {"verdict", rawText(rule.verdict)},
                        {"lastSeen", formatIsoDateTime(rule.lastSeen)},
                        {"connectionCount", rule.connectionCount}};
  if (rule.destinationRules) {
    OrderedJson list = OrderedJson::array();
    for (const auto& destination : *rule.destinationRules) {
      list.push_back(encodeDestinationRule(destination));
    }
    object["destinationRules"] = std::move(list);
  }
  return object;
}

// Text that is not UTF-8 cannot be written as JSON; it comes out with U+FFFD instead of throwing.
std::string dump(const OrderedJson& document) {
  return document.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

std::optional<std::vector<AppRule>> decodeRules(std::string_view bytes) {
  auto document = parse(bytes);
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<AppRule> rules;
  rules.reserve(document->size());
  for (const Json& element : *document) {
    auto rule = decodeAppRule(element);
    if (!rule) return std::nullopt;
    rules.push_back(std::move(*rule));
  }
  return rules;
}

std::optional<FilterConfig> decodeFilterConfig(std::string_view bytes) {
  auto document = parse(bytes);
  if (!document || !document->is_object()) return std::nullopt;
  const Json* value = member(*document, "allowAppleServices");
  if (!value || !value->is_boolean()) return std::nullopt;
  return FilterConfig{.allowAppleServices = value->get<bool>()};
}

std::string encodeRules(const std::vector<AppRule>& rules) {
  OrderedJson list = OrderedJson::array();
  for (const auto& rule : rules) list.push_back(encodeAppRule(rule));
  return dump(list);
}

std::string encodeFilterConfig(const FilterConfig& config) {
  return dump(OrderedJson{{"allowAppleServices", config.allowAppleServices}});
}

}  // namespace velto::flowsieve
