/*
 * Pins the JSON format that decodeRules, encodeRules, decodeFilterConfig, encodeFilterConfig and
 * the verdict texts agree on. Most rule cases start from one valid application object, change a
 * single member, dump it to text and decode that text, so a differing result is due to that one
 * change. Rejection is all or nothing: one bad value yields an empty optional for the whole
 * document, while unknown keys are skipped. The encoder is tested by decoding its output again and
 * by inspecting that output as a parsed tree.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "flowsieve/rules/RuleDocuments.h"

namespace velto::flowsieve {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Upper case, because tests compare it directly with toString() and with the encoded text, which
// both use upper case.
constexpr const char* kAppId = "6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
// Lower case, so the ordinary valid document also covers that spelling; it is compared as a parsed
// Uuid, not as text.
constexpr const char* kDestId = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

// Has the optional port too, so a test can remove it. nlohmann::json turns a braced list of pairs
// that start with a string into an object.
Json validDestination() {
  return {{"id", kDestId}, {"destination", "example.com"}, {"port", 443}, {"verdict", "block"}};
}

// Base for the mutations, with every known key present. Json::array is spelled out so that the
// single destination is held in a list and not left to brace deduction.
Json validApp() {
  return {{"id", kAppId},          {"bundleIdentifier", "com.example.App"},
          {"appName", "Example"},  {"appPath", "/Applications/Example.app"},
          {"verdict", "ask"},      {"lastSeen", "2025-03-01T12:00:00Z"},
          {"connectionCount", 42}, {"destinationRules", Json::array({validDestination()})}};
}

// A valid document with one change applied to its only application rule.
std::optional<std::vector<AppRule>> decodeWith(const std::function<void(Json&)>& change) {
  // A fresh object for each call, so that changes from one case can't reach the next.
  Json app = validApp();
  change(app);
  return decodeRules(Json::array({app}).dump());
}

// Replaces the member or adds it if absent, which is how unknown keys get in. The lambda keeps the
// key as a bare pointer, so pass string literals or other text that outlives the case.
std::function<void(Json&)> set(const char* key, Json value) {
  return [key, value](Json& app) { app[key] = value; };
}

// Removing a key that isn't there does nothing, so a misspelled key would leave the document
// valid.
std::function<void(Json&)> erase(const char* key) {
  return [key](Json& app) { app.erase(key); };
}

// Reaches into the first destination rule, so it needs the list that validApp() provides with at
// least one element.
std::function<void(Json&)> setInDestination(const char* key, Json value) {
  return [key, value](Json& app) { app["destinationRules"][0][key] = value; };
}

// Counterpart of erase() for the first destination rule.
std::function<void(Json&)> eraseInDestination(const char* key) {
  return [key](Json& app) { app["destinationRules"][0].erase(key); };
}

// One row of a table: the name is printed when the expectation fails, the change is applied to a
// fresh valid application.
struct Case {
  const char* name;
  std::function<void(Json&)> change;
};

// The unchanged document must deliver each value to its own field; the variation tables below
// check only whether decoding succeeds.
TEST(RuleDocumentsTest, DecodesEveryFieldOfAValidDocument) {
  auto rules = decodeWith([](Json&) {});
  // An assertion, not an expectation, since the lines below dereference the result.
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  const AppRule& app = rules->front();
  EXPECT_EQ(app.id.toString(), kAppId);
  EXPECT_EQ(app.bundleIdentifier, "com.example.App");
  EXPECT_EQ(app.appName, "Example");
  EXPECT_EQ(app.appPath, "/Applications/Example.app");
  EXPECT_EQ(app.verdict, RuleVerdict::ask);
  // Midnight UTC on 1 March 2025 plus 12 hours is the 12:00:00Z of the document.
  EXPECT_EQ(app.lastSeen, RuleDate(sys_days(2025y / March / 1)) + hours(12));
  EXPECT_EQ(app.connectionCount, 42);
  ASSERT_TRUE(app.destinationRules);
  ASSERT_EQ(app.destinationRules->size(), 1u);
  const DestinationRule& dest = app.destinationRules->front();
  EXPECT_EQ(dest.id, platform::Uuid::parse(kDestId));
  EXPECT_EQ(dest.destination, "example.com");
  EXPECT_EQ(dest.port, 443);
  EXPECT_EQ(dest.verdict, RuleVerdict::block);
}

// Marks the outer edge of what is accepted: both ends of the port and counter ranges, a port that
// is null or missing, and unknown keys with any kind of value.
TEST(RuleDocumentsTest, AcceptedVariations) {
  // Key matching is case-sensitive: "Port" holds text and "BundleIdentifier" a number, which would
  // be refused under the real keys. Known names nested inside an unknown value are not read
  // either, so the "verdict" of "x" within "extra" does no harm.
  const Case cases[] = {
      {"upper-case UUID", set("id", "ABCDEF01-2345-6789-ABCD-EF0123456789")},
      {"lower-case UUID", set("id", "abcdef01-2345-6789-abcd-ef0123456789")},
      {"verdict allow", set("verdict", "allow")},
      {"verdict block", set("verdict", "block")},
      {"lastSeen with a positive offset", set("lastSeen", "2025-03-01T14:00:00+02:00")},
      {"lastSeen with a fraction", set("lastSeen", "2025-03-01T12:00:00.250Z")},
      {"lastSeen with lower-case t and z", set("lastSeen", "2025-03-01t12:00:00z")},
      {"connectionCount at the top of 64 bits", set("connectionCount", INT64_MAX)},
      {"connectionCount at the bottom of 64 bits", set("connectionCount", INT64_MIN)},
      {"negative connectionCount", set("connectionCount", -1)},
      {"port 0", setInDestination("port", 0)},
      {"port 65535", setInDestination("port", 65535)},
      {"port null", setInDestination("port", nullptr)},
      {"port missing", eraseInDestination("port")},
      {"empty destination text", setInDestination("destination", "")},
      {"unknown key in the application", set("colour", "red")},
      {"unknown key in the destination", setInDestination("Port", "not read")},
      {"a key spelled with other case is unknown", set("BundleIdentifier", 7)},
      {"unknown nested value with known key names inside",
       set("extra", Json{{"id", 5}, {"verdict", "x"}, {"destinationRules", {1, {2}}}})},
      {"unknown deeply nested value", set("extra", Json::parse("[[[[[{\"a\":[[]]}]]]]]"))},
      {"unknown key in a destination holding an object",
       setInDestination("extra", Json{{"port", -1}})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(decodeWith(c.change)) << c.name;
  }
}

// The valid application around the bad member is not salvaged: the result is empty, not a list
// with fewer rules.
TEST(RuleDocumentsTest, AnyBadValueMakesTheWholeDocumentUnreadable) {
  // Numbers must be written as integers and fit their range. 42.0 is dumped with its fraction and
  // refused although its value is whole, 65536 is one past the last port, and UINT64_MAX exceeds
  // the signed 64-bit counter.
  std::vector<Case> cases = {
      {"id not canonical", set("id", "6F1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D")},
      {"id in braces", set("id", "{6F1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D}")},
      {"id as a number", set("id", 7)},
      {"destination id not a UUID", setInDestination("id", "x")},
      {"bundleIdentifier as a number", set("bundleIdentifier", 7)},
      {"appName as an array", set("appName", Json::array())},
      {"verdict with a capital", set("verdict", "Allow")},
      {"verdict in capitals", set("verdict", "BLOCK")},
      {"verdict another word", set("verdict", "deny")},
      {"verdict as a number", set("verdict", 0)},
      {"destination verdict with a capital", setInDestination("verdict", "Block")},
      {"lastSeen without time", set("lastSeen", "2025-03-01")},
      {"lastSeen as a number", set("lastSeen", 762696000)},
      {"lastSeen without zone", set("lastSeen", "2025-03-01T12:00:00")},
      {"connectionCount above 64 bits", set("connectionCount", UINT64_MAX)},
      {"connectionCount written with a fraction", set("connectionCount", 42.0)},
      {"connectionCount as text", set("connectionCount", "42")},
      {"connectionCount as a boolean", set("connectionCount", true)},
      {"port 65536", setInDestination("port", 65536)},
      {"port -1", setInDestination("port", -1)},
      {"port written 443.0", setInDestination("port", 443.0)},
      {"port as text", setInDestination("port", "443")},
      {"destination missing", eraseInDestination("destination")},
      {"destination as a number", setInDestination("destination", 1)},
      {"destination verdict missing", eraseInDestination("verdict")},
      {"destinationRules an object", set("destinationRules", Json::object())},
      {"destinationRules a string", set("destinationRules", "none")},
      {"destination element not an object", set("destinationRules", Json::array({"x"}))},
      {"destination element an array", set("destinationRules", Json::array({Json::array()}))},
      {"destination element null", set("destinationRules", Json::array({nullptr}))},
      {"port as an object", setInDestination("port", Json::object())},
      {"port as an array", setInDestination("port", Json::array({443}))},
      {"appName as an object", set("appName", Json{{"appName", "x"}})},
  };
  // These keys are required, so each adds two cases, one with the key removed and one with it
  // null. "destinationRules" is not in the list because both forms are valid for it.
  for (const char* key :
       {"id", "bundleIdentifier", "appName", "appPath", "verdict", "lastSeen", "connectionCount"}) {
    cases.push_back({key, erase(key)});
    cases.push_back({key, set(key, nullptr)});
  }
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeWith(c.change)) << c.name;
  }
}

// Absent and null both decode to nullopt, whereas an empty array decodes to a present, empty
// vector. The distinction has to survive because the records compare as unequal.
TEST(RuleDocumentsTest, AbsentNullAndEmptyDestinationRulesAllMeanNoExceptions) {
  auto absent = decodeWith(erase("destinationRules"));
  auto null = decodeWith(set("destinationRules", nullptr));
  auto empty = decodeWith(set("destinationRules", Json::array()));
  // All three are dereferenced below, so all must have decoded.
  ASSERT_TRUE(absent && null && empty);
  EXPECT_EQ(absent->front().destinationRules, std::nullopt);
  EXPECT_EQ(null->front().destinationRules, std::nullopt);
  ASSERT_TRUE(empty->front().destinationRules);
  EXPECT_TRUE(empty->front().destinationRules->empty());
  // Absent and present-but-empty are different records.
  EXPECT_NE(absent->front(), empty->front());
}

// Covers the outer array and the text around it, which single-member changes can't reach.
TEST(RuleDocumentsTest, DocumentLevelCases) {
  struct DocumentCase {
    const char* name;
    std::string bytes;
    // nullopt means the bytes must be refused; 0 means they are accepted and hold no rules. Mixing
    // up the two would turn a damaged document into an empty rule set.
    std::optional<std::size_t> count;
  };
  // Serialized once and spliced into larger texts. Two copies give a count of 2, so decoding
  // doesn't merge rules that share a bundle identifier or an id.
  std::string app = validApp().dump();
  const DocumentCase cases[] = {
      {"empty array", "[]", 0},
      {"empty array with spaces and a BOM", "\xEF\xBB\xBF [ ]\n", 0},
      {"two rules for one bundle identifier", "[" + app + "," + app + "]", 2},
      {"object instead of array", "{}", std::nullopt},
      {"an application object alone", app, std::nullopt},
      {"nothing", "", std::nullopt},
      {"null", "null", std::nullopt},
      {"truncated", "[" + app, std::nullopt},
      {"trailing text", "[]x", std::nullopt},
      {"comment", "[] // none", std::nullopt},
      {"element not an object", "[1]", std::nullopt},
      {"one bad element among good ones",
       "[" + app + "," +
           [] {
             // Placed between two good applications, so neither an early success nor a later one
             // may hide the failure.
             Json bad = validApp();
             bad.erase("appPath");
             return bad.dump();
           }() +
           "," + app + "]",
       std::nullopt},
      {"invalid UTF-8 inside a string", "[\"\xC0\xAF\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto rules = decodeRules(c.bytes);
    // Stops at the first mismatch, so c.count can be dereferenced whenever rules has a value.
    ASSERT_EQ(rules.has_value(), c.count.has_value()) << c.name;
    if (rules) {
      EXPECT_EQ(rules->size(), *c.count) << c.name;
    }
  }
}

// A key written twice in one object: the later value decides, as for a parsed JSON tree.
TEST(RuleDocumentsTest, TheLaterOfDuplicateKeysDecides) {
  // The duplicates are spliced in as text because a Json object can hold a key just once.
  std::string app = validApp().dump();
  // Puts the members before the valid ones: substr(1) drops the opening brace, and members must
  // end with a comma. The valid value then comes later and decides.
  auto withPrefix = [&](const std::string& members) {
    return "[{" + members + app.substr(1) + "]";
  };
  // Puts the members after the valid ones by cutting off the closing brace and adding it again, so
  // here the inserted value decides.
  auto withSuffix = [&](const std::string& members) {
    return "[" + app.substr(0, app.size() - 1) + "," + members + "}]";
  };
  // A bad value that is overridden later must not fail the document, so validity can be judged
  // only once the whole object has been read.
  EXPECT_TRUE(decodeRules(withPrefix(R"("appPath":null,)")));
  EXPECT_TRUE(decodeRules(withPrefix(R"("verdict":"Allow",)")));
  EXPECT_FALSE(decodeRules(withSuffix(R"("appPath":null)")));
  EXPECT_FALSE(decodeRules(withSuffix(R"("destinationRules":[7])")));
  EXPECT_TRUE(decodeRules(withPrefix(R"("destinationRules":[7],)")));
  // A later null also has to clear the destination list already read, and "allow" replaces the
  // earlier "ask".
  auto rules = decodeRules(withSuffix(R"("destinationRules":null,"verdict":"allow")"));
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->front().destinationRules, std::nullopt);
  EXPECT_EQ(rules->front().verdict, RuleVerdict::allow);
}

// Written by hand because nlohmann::json sorts object keys, so dump() would give the same order
// every time. The nested "allow" comes before the outer "block", which shows that the two verdicts
// don't overwrite each other.
TEST(RuleDocumentsTest, KeysAreFoundInAnyOrder) {
  auto rules =
      decodeRules(R"([{"destinationRules":[{"verdict":"allow","destination":"a.b","id":")" +
                  std::string(kDestId) +
                  R"("}],"connectionCount":0,"lastSeen":"2025-03-01T12:00:00Z","verdict":"block",)"
                  R"("appPath":"/p","appName":"n","bundleIdentifier":"b","id":")" +
                  std::string(kAppId) + "\"}]");
  ASSERT_TRUE(rules);
  EXPECT_EQ(rules->front().verdict, RuleVerdict::block);
  EXPECT_EQ(rules->front().destinationRules->front().port, std::nullopt);
}

// Three applications: a complete one, one without destination rules and with a fractional, offset
// date, and one whose destination has no port.
TEST(RuleDocumentsTest, EncodingIsSymmetricAndLeavesOutAbsentFields) {
  auto decoded = decodeRules(Json::array({validApp(),
                                          [] {
                                            Json app = validApp();
                                            app.erase("destinationRules");
                                            // 14:00:00.5 at +02:00 is 12:00:00.5 in UTC, the form
                                            // the encoder is expected to write.
                                            app["lastSeen"] = "2025-03-01T14:00:00.5+02:00";
                                            return app;
                                          }(),
                                          [] {
                                            Json app = validApp();
                                            app["destinationRules"][0].erase("port");
                                            return app;
                                          }()})
                                 .dump());
  ASSERT_TRUE(decoded);
  std::string encoded = encodeRules(*decoded);
  // Compares whole records, so a field lost or altered by the encoder shows up here even if it
  // isn't checked below.
  EXPECT_EQ(decodeRules(encoded), decoded);

  // A round trip alone can't tell an omitted key from a null one, since both decode alike; the
  // parsed tree can.
  Json written = Json::parse(encoded);
  EXPECT_TRUE(written[0].contains("destinationRules"));
  EXPECT_EQ(written[0]["destinationRules"][0]["port"], 443);
  EXPECT_FALSE(written[1].contains("destinationRules"));
  EXPECT_EQ(written[1]["lastSeen"], "2025-03-01T12:00:00.5Z");
  EXPECT_FALSE(written[2]["destinationRules"][0].contains("port"));
  EXPECT_EQ(written[0]["id"], kAppId);
  EXPECT_EQ(written[0]["verdict"], "ask");
}

// The one known key is required and must be a real boolean: text, null and 0 are refused, not
// converted. Unknown keys are ignored, as in rule documents.
TEST(RuleDocumentsTest, FilterConfigCases) {
  struct ConfigCase {
    const char* bytes;
    // nullopt stands for a refused document, which must stay distinct from an accepted false.
    std::optional<bool> expected;
  };
  const ConfigCase cases[] = {
      {R"({"allowAppleServices": false})", false},
      {R"({"allowAppleServices": true})", true},
      {R"({"allowAppleServices": false, "other": 1})", false},
      {R"({})", std::nullopt},
      {R"({"allowAppleServices": "false"})", std::nullopt},
      {R"({"allowAppleServices": null})", std::nullopt},
      {R"({"allowAppleServices": 0})", std::nullopt},
      {R"({"AllowAppleServices": false})", std::nullopt},
      {R"([{"allowAppleServices": false}])", std::nullopt},
      {R"({"allowAppleServices": false)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = decodeFilterConfig(c.bytes);
    ASSERT_EQ(config.has_value(), c.expected.has_value()) << c.bytes;
    if (config) {
      EXPECT_EQ(config->allowAppleServices, *c.expected) << c.bytes;
    }
  }
  // Both values must survive encoding, so false can't be left out as if it were a default.
  for (bool value : {false, true}) {
    EXPECT_EQ(decodeFilterConfig(encodeFilterConfig({.allowAppleServices = value})),
              FilterConfig{.allowAppleServices = value});
  }
}

// Texts match exactly, with no trimming or case folding: "block " and "ASK" give nullopt.
TEST(RuleDocumentsTest, VerdictTexts) {
  for (RuleVerdict verdict : kAllRuleVerdicts) {
    EXPECT_EQ(ruleVerdictFromRawText(rawText(verdict)), verdict);
  }
  EXPECT_EQ(rawText(RuleVerdict::allow), "allow");
  EXPECT_EQ(rawText(RuleVerdict::block), "block");
  EXPECT_EQ(rawText(RuleVerdict::ask), "ask");
  for (const char* text : {"Allow", "ASK", "block ", "", "deny"}) {
    EXPECT_EQ(ruleVerdictFromRawText(text), std::nullopt) << text;
  }
  // The hash is that of the verdict's text, not of the enumerator's number.
  EXPECT_EQ(std::hash<RuleVerdict>{}(RuleVerdict::block), std::hash<std::string_view>{}("block"));
}

}  // namespace
}  // namespace velto::flowsieve
