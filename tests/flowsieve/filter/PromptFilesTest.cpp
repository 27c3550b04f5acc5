/*
 * Pins the JSON text that the filter and its GUI exchange about prompts, the key derived from a
 * destination, and the rules for naming, sweeping and liveness in the shared directory. Request
 * tests copy one fixed request, alter it and follow it through encoding and decoding. Responses
 * are mostly decoded from literal text, since another program writes them. The directory tests use
 * real files in a temporary directory of their own, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "flowsieve/prompting/DestinationKey.h"
#include "flowsieve/prompting/PromptExchange.h"
#include "flowsieve/prompting/PromptRequest.h"
#include "flowsieve/prompting/PromptResponse.h"
#include "platform/system/Files.h"
#include "tests/support/TempDirectory.h"

namespace velto::flowsieve {
namespace {

namespace files = platform::files;
using namespace std::chrono_literals;
using velto::testing::TempDirectory;

// Given in lower case, while encoded requests and request file names carry it in upper case, so
// those tests cover the change of case too.
const auto kId = *platform::Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
// The 700 ms are lost in encoding, which writes whole seconds: 14:05:09.700 becomes "14:05:09Z".
const auto kTime = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + 14h + 5min + 9s + 700ms;

PromptRequest request() {
  return {.flowID = kId,
          .bundleIdentifier = "org.example.Browser",
          .appName = "Browser",
          .destinationIP = "2001:db8::1",
          .destinationPort = 443,
          .hostname = "www.example.org/path",
          .protocolType = "TCP",
          .timestamp = kTime,
          .destinationKey = "example.org"};
}

TEST(PromptRequestTest, EncodesCompactlyInFieldOrderWithEscapedSlashesAndAnUpperCaseId) {
  // The whole text is compared, so field order, the absence of spaces and the escaped slash in the
  // host name are all part of the format. In a raw string the backslash stands for itself.
  EXPECT_EQ(request().encode(),
            R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","bundleIdentifier":)"
            R"("org.example.Browser","appName":"Browser","destinationIP":"2001:db8::1",)"
            R"("destinationPort":443,"hostname":"www.example.org\/path","protocolType":"TCP",)"
            R"("timestamp":"2025-03-01T14:05:09Z","destinationKey":"example.org"})");
}

TEST(PromptRequestTest, AbsentHostNameIsOmittedAndEverythingRoundTrips) {
  auto withoutHost = request();
  withoutHost.hostname.reset();
  // The value is a\/b"c: it returns unchanged only if escaping and unescaping mirror each other
  // for the backslash, the slash and the quote.
  withoutHost.destinationIP = "a\\/b\"c";
  auto bytes = withoutHost.encode();
  ASSERT_TRUE(bytes);
  // An absent host leaves out the key itself; it is not written as null.
  EXPECT_EQ(bytes->find("hostname"), std::string::npos);
  auto decoded = PromptRequest::decode(*bytes);
  ASSERT_TRUE(decoded);
  // The expected value drops its fraction of a second as well, otherwise the comparison would fail
  // by 700 ms.
  withoutHost.timestamp = std::chrono::floor<std::chrono::seconds>(kTime);
  EXPECT_EQ(*decoded, withoutHost);
}

TEST(PromptRequestTest, DatesTheClockCannotHoldAreUndecodable) {
  auto bytes = request().encode();
  ASSERT_TRUE(bytes);
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677 to 11 April 2262, so 1601
  // lies before it, 6301 far beyond it and 2262-04-12 just past its end.
  for (const char* year : {"6301", "1601", "2262-04-12"}) {
    std::string text = *bytes;
    auto at = text.find("2025");
    // For a four-digit year, year[4] is the terminating zero and only "2025" is replaced. For the
    // full date it is a hyphen, and the ten characters "2025-03-01" are replaced.
    text.replace(at, year[4] ? 10 : 4, year);
    EXPECT_EQ(PromptRequest::decode(text), std::nullopt) << text;
  }
}

TEST(PromptRequestTest, InvalidUtf8IsReplacedRatherThanFailing) {
  auto odd = request();
  odd.hostname = std::string("bad\xff.example");
  auto bytes = odd.encode();
  ASSERT_TRUE(bytes);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. The single bad byte becomes one such
  // character and its neighbours stay as they were.
  EXPECT_NE(bytes->find("bad\xEF\xBF\xBD.example"), std::string::npos);
}

TEST(PromptResponseTest, DecodesWhatTheGuiMayWrite) {
  // The accepted cases show that ids may come in either letter case, fields in another order,
  // unknown fields are ignored and a null scope equals a missing one. The rejected ones show that
  // "remember" must be present as a real boolean, that verdict and scope words are case-sensitive,
  // and that the id needs its hyphens.
  struct Case {
    const char* json;
    std::optional<PromptResponse> expected;
  } cases[] = {
      {R"({"flowID":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","verdict":"block","remember":true})",
       PromptResponse{kId, RuleVerdict::block, true, std::nullopt}},
      {R"({"remember":false,"scope":"app","verdict":"allow","flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"})",
       PromptResponse{kId, RuleVerdict::allow, false, PromptScope::app}},
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"ask","remember":false,"scope":null,"x":1})",
       PromptResponse{kId, RuleVerdict::ask, false, std::nullopt}},
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"allow","remember":false,"scope":"destination"})",
       PromptResponse{kId, RuleVerdict::allow, false, PromptScope::destination}},
      // Undecodable: each makes the whole file useless.
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"allow"})", std::nullopt},
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"Allow","remember":true})",
       std::nullopt},
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"allow","remember":"true"})",
       std::nullopt},
      {R"({"flowID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","verdict":"allow","remember":true,"scope":"App"})",
       std::nullopt},
      {R"({"flowID":"0A1B2C3D4E5F4A6B8C7D9E0F1A2B3C4D","verdict":"allow","remember":true})",
       std::nullopt},
      {R"({"flowID":null,"verdict":"allow","remember":true})", std::nullopt},
      {R"(["0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptResponse::decode(c.json), c.expected) << c.json;
}

TEST(PromptResponseTest, RoundTrips) {
  PromptResponse response{kId, RuleVerdict::block, true, PromptScope::app};
  EXPECT_EQ(PromptResponse::decode(response.encode()), response);
}

TEST(DestinationKeyTest, ReducesHostNamesToTheirLastTwoLabels) {
  // A missing or empty host falls back to the address, while "..." counts as a host and gives an
  // empty key. Empty labels do not count, so "x.a..b" becomes "a.b", yet "a..b" has just two
  // labels and stays whole. Lower-casing reaches beyond ASCII.
  struct Case {
    std::optional<std::string> host;
    const char* address;
    const char* expected;
  } cases[] = {
      {"Www.Example.COM.", "1.2.3.4", "example.com"},
      {"a.b.c.d.e", "1.2.3.4", "d.e"},
      {"localhost", "1.2.3.4", "localhost"},
      {"Example.Org", "1.2.3.4", "example.org"},
      {"10.1.2.3", "10.1.2.3", "2.3"},
      {std::nullopt, "2001:db8::1", "2001:db8::1"},
      {"", "1.2.3.4", "1.2.3.4"},
      {"...", "1.2.3.4", ""},
      {"a..b", "1.2.3.4", "a..b"},
      {"x.a..b", "1.2.3.4", "a.b"},
      {"ÉCOLE.Fr", "1.2.3.4", "école.fr"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeDestinationKey(c.host, c.address), c.expected) << c.host.value_or("<none>");
  }
}

TEST(PromptExchangeTest, FileNamesFollowThePrefixAndExactExtension) {
  EXPECT_EQ(PromptExchange::requestFileName(kId),
            "prompt-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.json");
  EXPECT_TRUE(PromptExchange::isResponseFileName("response-1.json"));
  EXPECT_TRUE(PromptExchange::isResponseFileName("response-.a.json"));
  EXPECT_FALSE(PromptExchange::isResponseFileName("response-1.JSON"));
  EXPECT_FALSE(PromptExchange::isResponseFileName("response1.json"));
  EXPECT_FALSE(PromptExchange::isResponseFileName("response-1.json.tmp"));
  EXPECT_TRUE(PromptExchange::isExchangeFileName("prompt-x.json"));
  // The liveness file shares its first letters with requests; the hyphen in the prefix is what
  // keeps a sweep from deleting it.
  EXPECT_FALSE(PromptExchange::isExchangeFileName("prompter-alive"));
}

TEST(PromptExchangeTest, SweepRemovesOnlyExchangeFiles) {
  TempDirectory dir;
  for (const char* name : {"prompt-A.json", "response-b.json", "response-c.JSON", "responseX.json",
                           "prompter-alive", "rules.json"}) {
    ASSERT_TRUE(files::writeAtomically(dir / name, "{}"));
  }
  PromptExchange(dir.path()).removeStaleExchangeFiles();
  auto left = files::listDirectory(dir.path());
  ASSERT_TRUE(left);
  std::sort(left->begin(), left->end());
  EXPECT_EQ(*left, (std::vector<std::string>{"prompter-alive", "response-c.JSON", "responseX.json",
                                             "rules.json"}));
  PromptExchange(dir / "missing").removeStaleExchangeFiles();  // nothing to list: no effect
}

TEST(PromptExchangeTest, PrompterIsAliveWhileTheFileIsYoungerThan45Seconds) {
  TempDirectory dir;
  // One object answers false, true, false and true in turn, so it must look at the file each time
  // and keep no earlier result.
  PromptExchange exchange(dir.path());
  auto now = std::chrono::system_clock::now();
  EXPECT_FALSE(exchange.isPrompterAlive(now));
  ASSERT_TRUE(files::writeAtomically(dir / "prompter-alive", ""));
  // Ages are measured from the file's own date, not from `now`, so the edge at exactly 45 seconds
  // does not depend on how long the write took.
  auto modified = *files::modificationDate(dir / "prompter-alive");
  EXPECT_TRUE(exchange.isPrompterAlive(modified + 44s));
  EXPECT_FALSE(exchange.isPrompterAlive(modified + 45s));
  EXPECT_TRUE(exchange.isPrompterAlive(modified - 1h));  // a date in the future counts as present
}

}  // namespace
}  // namespace velto::flowsieve
