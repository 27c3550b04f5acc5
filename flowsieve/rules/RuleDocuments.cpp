#include "flowsieve/rules/RuleDocuments.h"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "shared/DateFormat.h"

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

// An object or array where a field's value belongs: the wrong type for every field.
struct Nested {};

// One value as the parser reports it; strings may be moved from.
using Scalar =
    std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string*, Nested>;

// Integers must be written as JSON integers: 443.0 or 4.43e2 is a decoding error. The parser
// reports such a number only as a double, whose text is gone, so accepting it would silently
// round large values (9007199254740993.0 reads as ...992); a writer that means an integer writes
// one.
std::optional<std::int64_t> integerIn(const Scalar& value, std::int64_t low, std::int64_t high) {
  if (const auto* number = std::get_if<std::uint64_t>(&value)) {
    if (*number > static_cast<std::uint64_t>(high)) return std::nullopt;
    return static_cast<std::int64_t>(*number);
  }
  if (const auto* number = std::get_if<std::int64_t>(&value)) {
    if (*number < low || *number > high) return std::nullopt;
    return *number;
  }
  return std::nullopt;
}

std::string* text(const Scalar& value) {
  const auto* string = std::get_if<std::string*>(&value);
  return string ? *string : nullptr;
}

std::optional<platform::Uuid> uuidIn(const Scalar& value) {
  const std::string* string = text(value);
  return string ? platform::Uuid::parse(*string) : std::nullopt;
}

std::optional<RuleVerdict> verdictIn(const Scalar& value) {
  const std::string* string = text(value);
  return string ? ruleVerdictFromRawText(*string) : std::nullopt;
}

std::optional<std::string> stringIn(const Scalar& value) {
  std::string* string = text(value);
  return string ? std::optional(std::move(*string)) : std::nullopt;
}

// Decodes "rules.json" straight from the parser's events, without building a JSON tree first:
// the tree of a large rules file costs more than all the rest of a reload. Each field keeps the
// last value written for its key, as a tree would (so a later duplicate key decides), and a null
// value, a value of the wrong type or a bad value leaves the field missing; what is missing at
// the end of an object makes the whole document unreadable.
class RulesReader final : public nlohmann::json_sax<Json> {
 public:
  std::vector<AppRule> rules;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override { return scalar(&value); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return start(false); }
  bool start_array(std::size_t) override { return start(true); }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& name) override;
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Where { top, list, app, destinations, destination, done };
  enum class Key {
    unknown,
    id,
    bundleIdentifier,
    appName,
    appPath,
    verdict,
    lastSeen,
    connectionCount,
    destinationRules,
    destination,
    port,
  };

  struct PendingDestination {
    std::optional<platform::Uuid> id;
    std::optional<std::string> destination;
    bool portValid = true;  // absent and null are valid: any port
    std::optional<std::uint16_t> port;
    std::optional<RuleVerdict> verdict;
  };

  struct PendingApp {
    std::optional<platform::Uuid> id;
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> appName;
    std::optional<std::string> appPath;
    std::optional<RuleVerdict> verdict;
    std::optional<RuleDate> lastSeen;
    std::optional<std::int64_t> connectionCount;
    bool destinationsValid = true;  // absent and null are valid: no exceptions
    std::optional<std::vector<DestinationRule>> destinationRules;
  };

  bool scalar(const Scalar& value);
  bool start(bool array);
  bool end();
  void setAppField(const Scalar& value);
  void setDestinationField(const Scalar& value);
  std::optional<AppRule> finishApp();
  std::optional<DestinationRule> finishDestination();

  Where where_ = Where::top;
  // Above zero while inside a nested value that nobody reads.
  std::size_t skipDepth_ = 0;
  Key key_ = Key::unknown;
  PendingApp app_;
  PendingDestination destination_;
};

bool RulesReader::key(string_t& name) {
  if (skipDepth_ > 0) return true;
  static const std::pair<std::string_view, Key> kAppKeys[] = {
      {"id", Key::id},
      {"bundleIdentifier", Key::bundleIdentifier},
      {"appName", Key::appName},
      {"appPath", Key::appPath},
      {"verdict", Key::verdict},
      {"lastSeen", Key::lastSeen},
      {"connectionCount", Key::connectionCount},
      {"destinationRules", Key::destinationRules},
  };
  static const std::pair<std::string_view, Key> kDestinationKeys[] = {
      {"id", Key::id},
      {"destination", Key::destination},
      {"port", Key::port},
      {"verdict", Key::verdict},
  };
  key_ = Key::unknown;
  auto find = [&](const auto& table) {
    for (const auto& [text, key] : table) {
      if (name == text) key_ = key;
    }
  };
  if (where_ == Where::app) find(kAppKeys);
  if (where_ == Where::destination) find(kDestinationKeys);
  return true;
}

bool RulesReader::scalar(const Scalar& value) {
  if (skipDepth_ > 0) return true;
  switch (where_) {
    case Where::app:
      setAppField(value);
      return true;
    case Where::destination:
      setDestinationField(value);
      return true;
    case Where::destinations:
      app_.destinationsValid = false;  // an element that is not an object
      return true;
    default:
      return false;  // a scalar document, or a scalar where an application rule belongs
  }
}

bool RulesReader::start(bool array) {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return true;
  }
  switch (where_) {
    case Where::top:
      where_ = Where::list;
      return array;
    case Where::list:
      app_ = {};
      where_ = Where::app;
      return !array;
    case Where::app:
      if (array && key_ == Key::destinationRules) {
        app_.destinationRules.emplace();
        app_.destinationsValid = true;
        where_ = Where::destinations;
        return true;
      }
      setAppField(Nested{});
      skipDepth_ = 1;
      return true;
    case Where::destinations:
      if (!array) {
        destination_ = {};
        where_ = Where::destination;
        return true;
      }
      app_.destinationsValid = false;
      skipDepth_ = 1;
      return true;
    case Where::destination:
      setDestinationField(Nested{});
      skipDepth_ = 1;
      return true;
    case Where::done:
      return false;
  }
  return false;
}

bool RulesReader::end() {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return true;
  }
  switch (where_) {
    case Where::list:
      where_ = Where::done;
      return true;
    case Where::app: {
      auto rule = finishApp();
      if (!rule) return false;  // all or nothing: stop at the first bad rule
      rules.push_back(std::move(*rule));
      where_ = Where::list;
      return true;
    }
    case Where::destinations:
      where_ = Where::app;
      key_ = Key::unknown;
      return true;
    case Where::destination: {
      auto rule = finishDestination();
      if (rule && app_.destinationRules) {
        app_.destinationRules->push_back(std::move(*rule));
      } else {
        app_.destinationsValid = false;
      }
      where_ = Where::destinations;
      return true;
    }
    default:
      return false;
  }
}

void RulesReader::setAppField(const Scalar& value) {
  switch (key_) {
    case Key::id:
      app_.id = uuidIn(value);
      break;
    case Key::bundleIdentifier:
      app_.bundleIdentifier = stringIn(value);
      break;
    case Key::appName:
      app_.appName = stringIn(value);
      break;
    case Key::appPath:
      app_.appPath = stringIn(value);
      break;
    case Key::verdict:
      app_.verdict = verdictIn(value);
      break;
    case Key::lastSeen: {
      const std::string* string = text(value);
      app_.lastSeen = string ? shared::parseIsoDateTime(*string) : std::nullopt;
      break;
    }
    case Key::connectionCount:
      app_.connectionCount = integerIn(value, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::int64_t>::max());
      break;
    case Key::destinationRules:
      app_.destinationRules.reset();
      app_.destinationsValid = std::holds_alternative<std::nullptr_t>(value);
      break;
    default:
      break;  // keys that are not listed are ignored
  }
}

void RulesReader::setDestinationField(const Scalar& value) {
  switch (key_) {
    case Key::id:
      destination_.id = uuidIn(value);
      break;
    case Key::destination:
      destination_.destination = stringIn(value);
      break;
    case Key::port: {
      auto port = integerIn(value, 0, std::numeric_limits<std::uint16_t>::max());
      destination_.port = port ? std::optional(static_cast<std::uint16_t>(*port)) : std::nullopt;
      destination_.portValid = port || std::holds_alternative<std::nullptr_t>(value);
      break;
    }
    case Key::verdict:
      destination_.verdict = verdictIn(value);
      break;
    default:
      break;
  }
}

std::optional<AppRule> RulesReader::finishApp() {
  PendingApp& a = app_;
  if (!a.id || !a.bundleIdentifier || !a.appName || !a.appPath || !a.verdict || !a.lastSeen ||
      !a.connectionCount || !a.destinationsValid) {
    return std::nullopt;
  }
  return AppRule{.id = *a.id,
                 .bundleIdentifier = std::move(*a.bundleIdentifier),
                 .appName = std::move(*a.appName),
                 .appPath = std::move(*a.appPath),
                 .verdict = *a.verdict,
                 .lastSeen = *a.lastSeen,
                 .connectionCount = *a.connectionCount,
                 .destinationRules = std::move(a.destinationRules)};
}

std::optional<DestinationRule> RulesReader::finishDestination() {
  PendingDestination& d = destination_;
  if (!d.id || !d.destination || !d.portValid || !d.verdict) return std::nullopt;
  return DestinationRule{
      .id = *d.id, .destination = std::move(*d.destination), .port = d.port, .verdict = *d.verdict};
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
                        {"lastSeen", shared::formatIsoDateTime(rule.lastSeen)},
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
  RulesReader reader;
  if (!Json::sax_parse(bytes.begin(), bytes.end(), &reader)) return std::nullopt;
  return std::move(reader.rules);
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
