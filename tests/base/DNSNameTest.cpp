/*
 * Tests how a DNS name is read from message bytes: the order of labels, the reported extent, the
 * limit on pointers, the refusal of malformed names and the caller's veto. Most tests go through
 * the read helper, which accepts each label and joins them into one string, so a refusal there
 * comes from DNSName::read itself.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/DNSName.h"

namespace velto::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Read {
  std::optional<DNSName::Extent> extent;
  std::string labels;  // joined with "/", as handed to the caller
};

Read read(const Bytes& message, std::size_t start, DNSName::Limits limits = {}) {
  Read result;
  result.extent =
      DNSName::read(message, start, limits, [&](const std::uint8_t* label, std::size_t length) {
        if (!result.labels.empty()) result.labels += '/';
        result.labels.append(reinterpret_cast<const char*>(label), length);
        return true;
      });
  return result;
}

// `count` pointers in a row after "a" at 0, each to the one before, the first to "a".
Bytes pointerChain(int count) {
  Bytes message = {1, 'a', 0};
  std::size_t previous = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = message.size();
    // A pointer is two bytes: the top two bits set, then a 14-bit offset. "a" fills bytes 0 to 2,
    // so the first pointer sits at 3 and holds 0, the second sits at 5 and holds 3.
    message.push_back(static_cast<std::uint8_t>(0xC0 | previous >> 8));
    message.push_back(static_cast<std::uint8_t>(previous));
    previous = at;
  }
  return message;
}

TEST(DNSNameTest, LabelsComeInOrderAndTheExtentEndsAfterTheFirstPointer) {
  // "x" at 0; at 3 "www", then a pointer to "x".
  const Bytes message = {1, 'x', 0, 3, 'w', 'w', 'w', 0xC0, 0x00, 0xFF};
  // The label takes bytes 3 to 6 and the pointer 7 and 8, so the name ends at 9, before the 0xFF.
  // Its size counts the expanded form: 4 for "www", 2 for "x" and 1 for the zero byte.
  const auto compressed = read(message, 3);
  ASSERT_TRUE(compressed.extent);
  EXPECT_EQ(compressed.labels, "www/x");
  EXPECT_EQ(compressed.extent->end, 9u);
  EXPECT_EQ(compressed.extent->bytes, 7u);
  EXPECT_TRUE(compressed.extent->compressed);

  const auto plain = read(message, 0);
  ASSERT_TRUE(plain.extent);
  EXPECT_EQ(plain.labels, "x");
  EXPECT_EQ(plain.extent->end, 3u);
  EXPECT_EQ(plain.extent->bytes, 3u);
  EXPECT_FALSE(plain.extent->compressed);

  const auto root = read(Bytes{0}, 0);
  ASSERT_TRUE(root.extent);
  EXPECT_EQ(root.labels, "");
  EXPECT_EQ(root.extent->bytes, 1u);
}

TEST(DNSNameTest, EachCallerBoundsThePointersItFollows) {
  struct Case {
    int pointers;
    int limit;
    bool read;
  };
  const Case cases[] = {
      {16, 16, true}, {17, 16, false}, {1, 1, true}, {2, 1, false}, {0, 0, true}, {1, 0, false},
  };
  for (const auto& c : cases) {
    const Bytes message = pointerChain(c.pointers);
    // Reading starts at the last pointer, two bytes from the end, and so follows the whole chain.
    // With no pointers the message is just the three bytes of "a", and the start is 0.
    const auto result = read(message, message.size() - (c.pointers > 0 ? 2 : 3), {c.limit});
    EXPECT_EQ(result.extent.has_value(), c.read) << c.pointers << " pointers, limit " << c.limit;
    if (result.extent) EXPECT_EQ(result.labels, "a");
  }
}

TEST(DNSNameTest, RefusesWhatIsNotAWellFormedName) {
  struct Case {
    const char* what;
    Bytes message;
    std::size_t start;
  };
  Bytes longest;  // 255 bytes written out: three labels of 63, one of 61 and the zero byte
  for (int length : {63, 63, 63, 61}) {
    longest.push_back(static_cast<std::uint8_t>(length));
    longest.insert(longest.end(), static_cast<std::size_t>(length), 'x');
  }
  longest.push_back(0);
  // Shows that 255 bytes are accepted, so the longer name below fails for its one extra byte.
  ASSERT_TRUE(read(longest, 0).extent);
  Bytes tooLong = longest;
  // Byte 192 is the fourth label's length, after three labels of 64 bytes each with their length
  // bytes. Raising it to 62 and inserting one "x" gives 256 bytes in all, while each label stays
  // within 63.
  tooLong[192] = 62;
  tooLong.insert(tooLong.begin() + 193, 'x');

  // Each message aims at one fault. The forward pointer, for instance, leads to a valid zero byte,
  // so its direction is what is wrong; the one back into its own name points to an earlier byte,
  // yet following it would loop.
  const Case cases[] = {
      {"a pointer to itself", {0xC0, 0x00}, 0},
      {"a pointer forwards", {0xC0, 0x02, 0}, 0},
      {"a pointer back into its own name", {1, 'a', 0xC0, 0x00}, 0},
      {"a pointer cut short", {1, 'a', 0, 0xC0}, 3},
      {"extended label type 0x40", {0x40, 0}, 0},
      {"extended label type 0x80", {0x80, 0}, 0},
      {"a label of 64 bytes", {64}, 0},
      {"256 bytes written out", tooLong, 0},
      {"a label past the end", {5, 'a', 'b'}, 0},
      {"no terminating zero byte", {1, 'a'}, 0},
      {"nothing at the start", {}, 0},
  };
  for (const auto& c : cases) EXPECT_FALSE(read(c.message, c.start).extent) << c.what;
}

TEST(DNSNameTest, ALabelTheCallerRefusesRefusesTheName) {
  const Bytes message = {1, 'a', 1, 'B', 1, 'c', 0};
  std::string seen;
  const auto extent = DNSName::read(message, 0, {}, [&](const std::uint8_t* label, std::size_t) {
    seen += static_cast<char>(*label);
    return *label != 'B';
  });
  EXPECT_FALSE(extent);
  // The refused label was handed over but "c" was not, so reading stops at the first refusal.
  EXPECT_EQ(seen, "aB");
}

}  // namespace
}  // namespace velto::base
