/*
 * Feeds typed addresses and pasted host lists to the companion's parsers and then lets the
 * daemons' own matchers judge the result. An address goes through normalizedAddressEntry and a
 * ListDocument to IPMatcher; names go through importHostList and files on disk to NameSieve's
 * BlocklistMirror. An entry spelled in a way the daemons do not understand would therefore show up
 * as one that blocks nothing. The last test looks at the importer alone and at the reasons it
 * gives.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "companion/AddressEntry.h"
#include "companion/HostNames.h"
#include "companion/ListDocument.h"
#include "flowsieve/rules/IPBlocklistMirror.h"
#include "flowsieve/rules/IPMatcher.h"
#include "namesieve/lists/BlocklistMirror.h"
#include "platform/ContentFilter.h"
#include "platform/system/Files.h"
#include "tests/support/TempDirectory.h"
#include "tests/support/VirtualServices.h"

// What the companion writes into the lists, read by the daemons' own readers.
namespace velto::companion {
namespace {

// The text a connection's address has when FlowSieve compares it: the address as the kernel
// holds it, written by the content filter's platform layer.
std::string printed(const std::string& text) {
  platform::IPv6Address v6;
  platform::IPv4Address v4;
  if (::inet_pton(AF_INET6, text.c_str(), v6.bytes.data()) == 1) return platform::addressText(v6);
  if (::inet_pton(AF_INET, text.c_str(), v4.bytes.data()) == 1) return platform::addressText(v4);
  return "<not an address>";
}

TEST(ListCodecTest, AddressEntriesMatchTheAddressesConnectionsCarry) {
  struct Case {
    const char* typed;
    const char* entry;     // nothing: refused
    const char* connects;  // an address the entry must block
  };
  const Case cases[] = {
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {" 192.000.002.007 ", "192.0.2.7", "192.0.2.7"},
      {"10.1.2.3/8", "10.0.0.0/8", "10.200.0.1"},
      {"0.0.0.0/0", "0.0.0.0/0", "203.0.113.9"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1", "2001:db8:0:1::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "2001:0:0:1::1"},
      {"::FFFF:192.0.2.1", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::ffff:c000:201", "::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::1", "::1", "::1"},
      {"::", "::", "::"},
      {"::1.2.3.4", "::102:304", "::1.2.3.4"},
      {"fe80:0:0:0:1:0:0:0", "fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"fe80:0:0:1:0:0:0:0", "fe80:0:0:1::", "fe80:0:0:1::"},
      {"10.0.0.1/33", nullptr, nullptr},
      {"2001:db8::/32", nullptr, nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr, nullptr},
      {"1::2::3", nullptr, nullptr},
      {"example.com", nullptr, nullptr},
      {"256.1.1.1", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    std::string why;
    auto entry = normalizedAddressEntry(c.typed, why);
    // A null entry marks text that must be refused with a reason. /33 is more than the 32 bits of
    // an IPv4 address, and nine groups are one more than IPv6 has.
    if (!c.entry) {
      EXPECT_FALSE(entry.has_value()) << *entry;
      EXPECT_FALSE(why.empty());
      continue;
    }
    ASSERT_TRUE(entry.has_value()) << why;
    EXPECT_EQ(*entry, c.entry);
    // Written as the companion writes the file, read as FlowSieve reads it.
    ListDocument list;
    list.add(*entry);
    auto compiled = flowsieve::IPMatcher::compile(flowsieve::IPBlocklistMirror::lines(list.text()));
    EXPECT_TRUE(flowsieve::IPMatcher::matches(printed(c.connects), compiled));
  }
}

TEST(ListCodecTest, NamesTheCompanionListsAreTheNamesNameSieveBlocks) {
  velto::testing::TempDirectory directory;
  velto::testing::VirtualServices services;
  ListDocument blocklist("# kept as written\nOld.Example\n");
  // Four lines give four names: the first holds two and loses its comment and carriage return, the
  // third loses its capitals and final dot, and localhost is left out.
  auto imported = importHostList(
      "0.0.0.0 ads.test tracker.test # trailing comment\r\n"
      "||banner.test^\n"
      "Mixed.Case.Test.\n"
      "127.0.0.1 localhost\n");
  EXPECT_EQ(imported.names, (std::vector<std::string>{"ads.test", "tracker.test", "banner.test",
                                                      "mixed.case.test"}));
  EXPECT_EQ(blocklist.addAll(imported.names), 4u);
  EXPECT_FALSE(blocklist.add("ads.test"));
  ListDocument allowlist;
  // tracker.test is now in both lists. The query below expects it not to be blocked, so the
  // allowlist wins.
  allowlist.add("tracker.test");
  ASSERT_TRUE(
      platform::files::writeAtomically(directory / "hosts-blocklist.txt", blocklist.text()));
  ASSERT_TRUE(platform::files::writeAtomically(directory / "allowlist.txt", allowlist.text()));
  EXPECT_TRUE(blocklist.text().starts_with("# kept as written\nOld.Example\n"));

  auto mirror =
      namesieve::BlocklistMirror::create(services.dispatch, services.registry, directory.path());
  // Both files are on disk before the start, so the hosts taken right after it already contain
  // them.
  mirror->start();
  auto hosts = mirror->hosts();
  struct Query {
    const char* name;
    bool blocked;
  };
  for (auto [name, blocked] :
       {Query{"www.ads.test", true}, Query{"banner.test", true}, Query{"mixed.case.test", true},
        Query{"old.example", true}, Query{"tracker.test", false}, Query{"localhost", false}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(namesieve::BlocklistMirror::isBlocked(name, *hosts), blocked);
  }
  mirror->stop();
}

TEST(ListCodecTest, PastedListsSayWhatTheySkipAndWhy) {
  struct Case {
    const char* line;
    const char* taken;   // or nothing
    const char* reason;  // part of the reason when skipped; nothing for a comment
  };
  const Case cases[] = {
      {"plain.test", "plain.test", nullptr},
      {"0.0.0.0 a.test b.test", "a.test", nullptr},
      {"::1 six.test", "six.test", nullptr},
      {"||ad.test^", "ad.test", nullptr},
      {"||ad.test^|", "ad.test", nullptr},
      {"# comment", nullptr, nullptr},
      {"! ad-block comment", nullptr, nullptr},
      {"[Adblock Plus 2.0]", nullptr, nullptr},
      {"||ad.test^$third-party", nullptr, "options"},
      {"||ad.test/path^", nullptr, "not allowed"},
      {"@@||ok.test^", nullptr, "exception"},
      {"192.0.2.1 real.test", nullptr, "real address"},
      {"127.0.0.1 localhost", nullptr, "own name"},
      {"*.wild.test", nullptr, "wildcard"},
      {"https://x.test/a", nullptr, "URL"},
      {"bücher.test", nullptr, "xn--"},
      {"192.0.2.1", nullptr, "address"},
      {"a..b.test", nullptr, "empty label"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto result = importHostList(c.line);
    // Three outcomes are told apart: a name taken, a line skipped with a reason, and, with both
    // fields null, a comment or header that leaves no trace at all.
    if (c.taken) {
      ASSERT_FALSE(result.names.empty());
      // Only the first name is compared, which is enough for the hosts line that carries both
      // a.test and b.test.
      EXPECT_EQ(result.names[0], c.taken);
      EXPECT_TRUE(result.skipped.empty());
    } else if (c.reason) {
      EXPECT_TRUE(result.names.empty());
      ASSERT_EQ(result.skipped.size(), 1u);
      EXPECT_NE(result.skipped[0].reason.find(c.reason), std::string::npos)
          << result.skipped[0].reason;
      // The text of each case is a single line, and lines are counted from 1.
      EXPECT_EQ(result.skipped[0].line, 1u);
    } else {
      EXPECT_TRUE(result.names.empty());
      EXPECT_TRUE(result.skipped.empty());
    }
  }
}

}  // namespace
}  // namespace velto::companion
