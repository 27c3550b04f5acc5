/*
 * Checks the IPv4 parser, the compiler that sorts list entries into numeric blocks and exact
 * texts, and the matcher that tries an address against both. An entry with a valid IPv4 prefix is
 * compared as a number, so other spellings of an address match it too; the other entries that are
 * kept are compared as lower-cased text. Tables pin the accepted spellings. Two random tests hold
 * the parser against referenceParse and the block lookup against linearMatches.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "flowsieve/rules/IPMatcher.h"

namespace velto::flowsieve {
namespace {

using IPMatcher::Compiled;
using IPMatcher::V4Block;

// Puts the first octet in the top byte, as the parser does: ip(10, 1, 2, 3) is 0x0A010203. Octets
// are not masked, so they must be 0 to 255.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

TEST(IPMatcherTest, ParseIPv4) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  const Case cases[] = {
      {"10.1.2.3", ip(10, 1, 2, 3)},
      {"0.0.0.0", 0},
      {"255.255.255.255", 0xFFFFFFFF},
      {"010.1.2.3", ip(10, 1, 2, 3)},  // leading zeros are decimal
      {"001.002.003.004", ip(1, 2, 3, 4)},
      {"0000000000000000000001.2.3.4", ip(1, 2, 3, 4)},
      {"+1.2.3.4", ip(1, 2, 3, 4)},
      {"-0.2.3.4", ip(0, 2, 3, 4)},
      {"-000.2.3.4", ip(0, 2, 3, 4)},
      {"-1.2.3.4", std::nullopt},
      {"+.2.3.4", std::nullopt},
      {"-.2.3.4", std::nullopt},
      {"++1.2.3.4", std::nullopt},
      {"256.1.1.1", std::nullopt},
      {"1.2.3.256", std::nullopt},
      {"4294967297.1.1.1", std::nullopt},  // would wrap to 1 in 32 bits
      {"99999999999999999999.1.1.1", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1.2.3.4.5", std::nullopt},
      {"1.2.3.4.", std::nullopt},
      {".1.2.3", std::nullopt},
      {"1..2.3", std::nullopt},
      {"", std::nullopt},
      {"...", std::nullopt},
      {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},
      {"1.2. 3.4", std::nullopt},
      {"1.2.3.4/32", std::nullopt},
      {"0x1.2.3.4", std::nullopt},
      {"1.2.3.٤", std::nullopt},  // a digit that is not ASCII
      {"::ffff:10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IPMatcher::parseIPv4(c.text), c.expected) << c.text;
  }
}

// The definition: split at every dot keeping empty pieces, four pieces, each an unsigned 32-bit
// number under the general integer parser's rules and below 256.
std::optional<std::uint32_t> referenceParse(const std::string& text) {
  // Starts with one empty piece and opens another at each dot, so empty pieces are counted:
  // "1..2.3" has four and fails later on the empty one, "1.2.3.4." has five and fails on the
  // count.
  std::vector<std::string> pieces{""};
  for (char c : text) {
    if (c == '.') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  if (pieces.size() != 4) return std::nullopt;
  std::uint32_t value = 0;
  for (std::string piece : pieces) {
    bool negative = !piece.empty() && piece[0] == '-';
    // Removes one sign at most; "++1" keeps a plus and fails the digit check.
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) piece.erase(0, 1);
    if (piece.empty() || piece.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    std::uint64_t number = 0;
    for (char c : piece) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
      // Tested after every digit, so the 64-bit number cannot overflow however long the piece is,
      // and 4294967297 is refused instead of wrapping to 1.
      if (number > UINT32_MAX) return std::nullopt;
    }
    // A minus is allowed when the number is zero, which lets -0 and -000 through.
    if ((negative && number != 0) || number > 255) return std::nullopt;
    value = value << 8 | static_cast<std::uint32_t>(number);
  }
  return value;
}

TEST(IPMatcherTest, ParseIPv4FollowsTheDefinitionOnRandomTexts) {
  std::mt19937 random(11);
  // The digits reach both sides of 255, and the doubled dot makes four pieces likelier. The size
  // of the array includes its closing NUL, hence the - 1 where a character is drawn.
  const char alphabet[] = "0012589..+- x";
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    for (std::size_t n = random() % 16; n > 0; --n)
      text += alphabet[random() % (sizeof alphabet - 1)];
    ASSERT_EQ(IPMatcher::parseIPv4(text), referenceParse(text)) << "'" << text << "'";
  }
}

TEST(IPMatcherTest, CompileSortsEntriesIntoBlocksAndExactTexts) {
  // A prefix takes signs as an octet does: /+24 is 24 and /-0 is 0. With 33, -1, nothing, a letter
  // or a second slash the entry is no block, and its whole text is kept for exact comparison.
  auto compiled = IPMatcher::compile({
      "10.1.2.3/8",                 // host bits dropped
      "  192.168.0.0/16\t",         // trimmed
      "\u3000172.16.0.0/12\u00A0",  // Unicode space separators are trimmed too
      "1.2.3.4/+24",
      "5.6.7.8/-0",
      "1.2.3.4",  // no prefix: exact
      "FE80::1",  // lower-cased
      "1.2.3.4/33",
      "1.2.3.4/-1",
      "1.2.3.4/",
      "1.2.3.4/x",
      "1.2.3.4/24/5",
      "1.2.3.4 # home",
      "1.2.3.4\r",  // carriage returns are not trimmed
      "",
      "   ",
      "# comment",
      "  # indented comment",
  });
  EXPECT_EQ(compiled.v4, (std::vector<V4Block>{
                             {ip(10, 0, 0, 0), ip(255, 0, 0, 0)},
                             {ip(192, 168, 0, 0), ip(255, 255, 0, 0)},
                             {ip(172, 16, 0, 0), ip(255, 240, 0, 0)},
                             {ip(1, 2, 3, 0), ip(255, 255, 255, 0)},
                             {0, 0},
                         }));
  EXPECT_EQ(compiled.exact, (absl::flat_hash_set<std::string>{
                                "1.2.3.4", "fe80::1", "1.2.3.4/33", "1.2.3.4/-1", "1.2.3.4/",
                                "1.2.3.4/x", "1.2.3.4/24/5", "1.2.3.4 # home", "1.2.3.4\r"}));
}

struct MatchCase {
  std::vector<std::string> entries;
  std::string address;
  bool expected;
};

TEST(IPMatcherTest, Matches) {
  const MatchCase cases[] = {
      {{"10.0.0.0/8"}, "10.255.1.2", true},
      {{"10.0.0.0/8"}, "11.0.0.1", false},
      {{"10.1.2.3/8"}, "10.255.1.2", true},
      {{"10.1.2.3/8"}, "9.255.255.255", false},
      {{"0.0.0.0/0"}, "255.255.255.255", true},
      {{"0.0.0.0/0"}, "0.0.0.0", true},
      {{"0.0.0.0/0"}, "not an address", false},
      {{"1.2.3.4/32"}, "1.2.3.4", true},
      {{"1.2.3.4/32"}, "001.002.003.004", true},
      {{"1.2.3.4/32"}, "1.2.3.5", false},
      {{"1.2.3.4"}, "1.2.3.4", true},
      {{"1.2.3.4"}, "001.2.3.4", false},  // exact entries compare text
      {{"1.2.3.4/33"}, "1.2.3.4/33", true},
      {{"1.2.3.4/33"}, "1.2.3.4", false},
      {{"1.2.3.4/24/5"}, "1.2.3.9", false},
      {{"1.2.3.4/-0"}, "200.1.1.1", true},
      {{"FE80::1"}, "fe80::1", true},
      {{"FE80::1"}, "FE80::1", true},
      {{"fe80::1"}, "FE80::1", true},
      {{"fe80::/10"}, "fe80::1", false},
      {{"fe80::/10"}, "FE80::/10", true},
      {{"10.0.0.0/8"}, "::ffff:10.0.0.1", false},  // IPv4-mapped IPv6 is not parsed as IPv4
      {{"::ffff:10.0.0.1"}, "::FFFF:10.0.0.1", true},
      {{"10.0.0.0/8"}, "10.0.0.1 ", false},
      {{"10.0.0.0/8"}, " 10.0.0.1", false},
      {{"10.0.0.0/8"}, "10.0.0", false},
      {{"10.0.0.0/8"}, "10.0.0.0.1", false},
      {{"10.0.0.0/8"}, "10.0.0.256", false},
      {{"1.2.3.4 # home"}, "1.2.3.4", false},
      {{"# 1.2.3.4"}, "# 1.2.3.4", false},
      {{"   "}, "", false},
      {{}, "1.2.3.4", false},
      {{"10.0.0.0/8", "20.0.0.0/8"}, "20.1.1.1", true},
      {{"ÄBC"}, "äbc", true},  // non-ASCII text is lower-cased too
      {{"x"}, std::string(200, 'X'), false},
      {{std::string(200, 'x')}, std::string(200, 'X'), true},  // past the inline buffer
  };
  for (const auto& c : cases) {
    auto compiled = IPMatcher::compile(c.entries);
    EXPECT_EQ(IPMatcher::matches(c.address, compiled), c.expected)
        << c.address << " against " << (c.entries.empty() ? "nothing" : c.entries.front());
  }
}

TEST(IPMatcherTest, TheEmptyListMatchesNothing) {
  EXPECT_TRUE(Compiled::empty.exact.empty());
  EXPECT_TRUE(Compiled::empty.v4.empty());
  EXPECT_FALSE(IPMatcher::matches("", Compiled::empty));
  EXPECT_FALSE(IPMatcher::matches("1.2.3.4", Compiled::empty));
}

// The definition: the first block in list order that holds the address.
bool linearMatches(std::uint32_t address, const std::vector<V4Block>& blocks) {
  for (const auto& block : blocks) {
    // Relies on the network having no host bits set. Mask 0 with network 0 accepts every address.
    if ((address & block.mask) == block.network) return true;
  }
  return false;
}

// The dotted quad with random but equivalent spellings of each octet.
std::string spell(std::uint32_t address, std::mt19937& random) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    unsigned octet = (address >> shift) & 0xFF;
    switch (random() % 4) {
      case 0:
        text += "00";
        break;
      case 1:
        text += "+";
        break;
      default:
        break;
    }
    text += std::to_string(octet);
    if (shift > 0) text += '.';
  }
  return text;
}

TEST(IPMatcherTest, TheIndexGivesTheLinearScansAnswerForRandomLists) {
  std::mt19937 random(20250301);
  for (int list = 0; list < 400; ++list) {
    // Few high bits in use make overlapping, nested, touching and duplicate blocks common. Every
    // tenth list is large enough for the bucket table.
    std::uint32_t highMask = list % 2 ? 0xF00F0000 : 0xFFFFFFFF;
    // Every tenth list has 1024 to 5023 blocks, the others 0 to 59, so empty lists can occur too.
    std::size_t count = list % 10 == 0 ? 1024 + random() % 4000 : random() % 60;
    std::vector<std::string> entries;
    std::vector<V4Block> expected;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t address = random() & highMask;
      // Nine draws in ten take a prefix from 8 to 32. Shorter ones stay rare because a single /0
      // makes every probe match and would hide errors in the rest of the list.
      unsigned prefix = random() % 10 == 0 ? random() % 33 : 8 + random() % 25;
      // Prefix 0 is handled apart, since shifting a 32-bit value by 32 is undefined. A /8 shifts
      // by 24 and gives 0xFF000000.
      std::uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
      entries.push_back(spell(address, random) + "/" + std::to_string(prefix));
      expected.push_back({address & mask, mask});
    }
    auto compiled = IPMatcher::compile(entries);
    // Checked before any lookup: once the blocks are known to be equal, a difference below lies in
    // the lookup and not in the compiling.
    ASSERT_EQ(compiled.v4, expected);

    std::vector<std::uint32_t> probes = {0, 0xFFFFFFFF};
    for (const auto& block : expected) {
      std::uint32_t last = block.network | ~block.mask;
      for (std::uint32_t edge : {block.network, last}) {
        probes.insert(probes.end(), {edge - 1, edge, edge + 1});
      }
    }
    // About half the random probes use the list's own mask, so they often land in or near its
    // blocks; the others come from the whole address range.
    for (int i = 0; i < 200; ++i) probes.push_back(random() & (random() % 2 ? highMask : ~0u));
    for (std::uint32_t probe : probes) {
      ASSERT_EQ(IPMatcher::matches(spell(probe, random), compiled), linearMatches(probe, expected))
          << spell(probe, random) << " against " << count << " blocks of list " << list;
    }
  }
}

TEST(IPMatcherTest, AnAddressIsPreparedOnceForManyLists) {
  IPMatcher::Address address("FE80::A");
  EXPECT_EQ(address.lowered(), "fe80::a");
  EXPECT_EQ(address.v4(), std::nullopt);
  IPMatcher::Address v4("010.0.0.1");
  EXPECT_EQ(v4.v4(), ip(10, 0, 0, 1));
  auto blocks = IPMatcher::compile({"10.0.0.0/8"});
  auto exact = IPMatcher::compile({"fe80::a"});
  EXPECT_TRUE(IPMatcher::matches(v4, blocks));
  EXPECT_FALSE(IPMatcher::matches(v4, exact));
  EXPECT_TRUE(IPMatcher::matches(address, exact));
}

}  // namespace
}  // namespace velto::flowsieve
