// Both rule documents come from a file any local user's GUI session writes. Any bytes must decode
// or be refused without a crash; the streaming decoder of "rules.json" must agree with a plain
// decoder over a parsed JSON tree (below); and what decodes must survive encoding unchanged and
// compile into rules where every destination is exactly one of a name and an address list.
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "flowsieve/rules/CompiledRules.h"
#include "flowsieve/rules/RuleDocuments.h"
#include "shared/DateFormat.h"

namespace {

using namespace velto::flowsieve;
namespace platform = velto::platform;

using Json = nlohmann::json;

void check(bool condition) {
  if (!condition) std::abort();
}

// The reference: each record read from a JSON tree, key by key.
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
  auto lastSeen = lastSeenText ? velto::shared::parseIsoDateTime(*lastSeenText) : std::nullopt;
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

std::optional<std::vector<AppRule>> referenceDecodeRules(std::string_view bytes) {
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

void checkRules(std::string_view bytes) {
  auto rules = decodeRules(bytes);
  check(rules == referenceDecodeRules(bytes));
  if (!rules) return;
  check(decodeRules(encodeRules(*rules)) == rules);

  auto snapshot = compileRules(*rules);
  check(snapshot.size() <= rules->size());
  for (const auto& [bundleIdentifier, rule] : snapshot) {
    for (const auto& destination : rule.destinations) {
      check(destination.domain.has_value() != destination.ips.has_value());
    }
  }
  // Each application answers with its last rule's verdict or one of that rule's destinations'.
  absl::flat_hash_set<std::string> answered;
  for (auto rule = rules->rbegin(); rule != rules->rend(); ++rule) {
    if (!answered.insert(rule->bundleIdentifier).second) continue;
    auto verdict = evaluate(snapshot, rule->bundleIdentifier, rule->appName, rule->appPath, 443);
    check(verdict.has_value());
    bool own = *verdict == rule->verdict;
    for (const auto& destination :
         rule->destinationRules.value_or(std::vector<DestinationRule>{})) {
      own = own || *verdict == destination.verdict;
    }
    check(own);
  }
}

void checkFilterConfig(std::string_view bytes) {
  auto config = decodeFilterConfig(bytes);
  if (config) check(decodeFilterConfig(encodeFilterConfig(*config)) == config);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  checkRules(bytes);
  checkFilterConfig(bytes);
  return 0;
}
