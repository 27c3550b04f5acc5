/*
 * Checks the way from the blocklist file to the compiled list: splitting the text into lines,
 * loading at creation and reloading on the notification. A missing file empties the list, while
 * one that is unreadable or not UTF-8 keeps the previous list; each of these reloads must log one
 * message. The last test covers a mirror destroyed around a notification.
 */
#include <gtest/gtest.h>

#include "flowsieve/rules/IPBlocklistMirror.h"
#include "tests/flowsieve/MirrorTestSupport.h"

namespace velto::flowsieve {
namespace {

class IPBlocklistMirrorTest : public MirrorTest {
 protected:
  bool blocks(const IPBlocklistMirror& mirror, const std::string& address) {
    // Fetches the compiled list on each call, so a check made after a reload runs against the new
    // list.
    return IPMatcher::matches(address, *mirror.compiled());
  }
};

TEST_F(IPBlocklistMirrorTest, Lines) {
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // Empty lines vanish, but a line holding one space stays, as trimming is not done at this stage.
  // Only the CR directly before an LF belongs to the line end, so "a\r\r\n" gives "a\r".
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"\n\na\n\n\nb", {"a", "b"}},
      {" \n", {" "}},
      {"a\r\nb\r\n", {"a", "b"}},  // CR LF ends a line, as LF does
      {"a\r\nb\nc", {"a", "b", "c"}},
      {"a\rb\n", {"a\rb"}},  // a lone CR is no line end
      {"a\r", {"a\r"}},
      {"\r\n", {}},
      {"\n\r\n", {}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPBlocklistMirror::lines(c.text), c.expected) << c.text;
  }
}

TEST_F(IPBlocklistMirrorTest, ReloadsFollowTheFile) {
  const std::string list = "# office\n10.0.0.0/8\n\n  1.2.3.4  \nFE80::1\n";
  struct Step {
    const char* name;
    FileState state;
    std::vector<std::pair<std::string, bool>> addresses;
    std::string log = {};  // what the reload logs, when it does
  };
  const Step steps[] = {
      {"a list",
       file(list),
       {{"10.9.8.7", true},
        {"11.0.0.1", false},
        {"1.2.3.4", true},
        {"001.2.3.4", false},
        {"fe80::1", true},
        {"::ffff:10.0.0.1", false}}},
      {"CR LF line ends",
       file("10.0.0.0/8\r\n1.2.3.4\r\n"),
       {{"10.9.8.7", true}, {"1.2.3.4", true}, {"fe80::1", false}}},
      {"a byte order mark stays off the first entry",
       file("\xEF\xBB\xBF"
            "1.2.3.4\n"),
       {{"1.2.3.4", true}, {"10.9.8.7", false}}},
      {"the same list with LF again", file(list), {{"10.9.8.7", true}}},
      {"a file that is not UTF-8 keeps the previous list",
       file("10.0.0.0/8\n\xFF\xFE\n"),
       {{"10.9.8.7", true}, {"fe80::1", true}},
       "cannot use the IP blocklist " + (dir / "ip-blocklist.txt").string() +
           ": invalid UTF-8 at line 2; keeping the previous list"},
      {"a list again", file("11.0.0.0/8\n"), {{"11.1.1.1", true}, {"10.9.8.7", false}}},
      {"an unreadable file keeps the previous list",
       unreadableFile(),
       {{"11.1.1.1", true}},
       "cannot use the IP blocklist " + (dir / "ip-blocklist.txt").string() +
           ": it is a directory; keeping the previous list"},
      {"a list again", file(list), {{"10.9.8.7", true}}},
      {"a missing file empties the list",
       missingFile(),
       {{"10.9.8.7", false}},
       "no IP blocklist at " + (dir / "ip-blocklist.txt").string() + ": blocking no addresses"},
      {"every address", file("0.0.0.0/0"), {{"255.1.2.3", true}, {"fe80::1", false}}},
      {"UTF-8 beyond ASCII is fine",
       file("\u00A010.0.0.0/8\u2003\nÅ\n"),
       {{"10.1.1.1", true}, {"å", true}}},
  };
  auto mirror = IPBlocklistMirror::create(dispatch, registry, dir.path());
  EXPECT_EQ(*mirror->compiled(), IPMatcher::Compiled::empty) << "no file at creation";
  std::vector<std::string> logged;
  // Collects only this mirror's category, so messages from other parts cannot upset the
  // comparison.
  auto previous = platform::Logger::setSink([&logged](const platform::LogRecord& record) {
    if (record.category == "ipBlocklist") logged.push_back(record.message);
  });
  for (const auto& step : steps) {
    // Cleared before the reload, so that only messages of this step are compared.
    logged.clear();
    put(IPBlocklistMirror::kFileName, step.state);
    notify(IPBlocklistMirror::kNotificationName);
    for (const auto& [address, expected] : step.addresses) {
      EXPECT_EQ(blocks(*mirror, address), expected) << step.name << ": " << address;
    }
    // A step without a log text expects silence, so an unexpected message fails too.
    EXPECT_EQ(logged,
              step.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{step.log})
        << step.name;
  }
  // The sink refers to the local vector and must be replaced before the test returns. The checks
  // above are EXPECT, so a failed one still gets here.
  platform::Logger::setSink(previous);
}

TEST_F(IPBlocklistMirrorTest, LoadsAtCreationAndStopsHearingWhenGone) {
  put(IPBlocklistMirror::kFileName, file("192.168.0.0/16\n"));
  auto mirror = IPBlocklistMirror::create(dispatch, registry, dir.path());
  EXPECT_TRUE(blocks(*mirror, "192.168.4.4"));
  std::weak_ptr<IPBlocklistMirror> weak = mirror;
  // Posted before the mirror goes and with the queue not yet run. The expired pointer shows that
  // nothing else keeps the mirror alive, and running the queue must then cope with its absence.
  registry->post(std::string(IPBlocklistMirror::kNotificationName));
  mirror.reset();
  EXPECT_TRUE(weak.expired());
  dispatch->runUntilIdle();
  // A post after the mirror is gone must not queue anything, which shows that its subscription
  // ended with it.
  registry->post(std::string(IPBlocklistMirror::kNotificationName));
  EXPECT_EQ(dispatch->pendingTaskCountForTesting(), 0u);
}

}  // namespace
}  // namespace velto::flowsieve
