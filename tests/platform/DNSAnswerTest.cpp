/*
 * Feeds hand-built DNS responses to DNSAnswer::parse and checks the question, addresses and TTLs
 * it returns, or that it refuses the message. Message is the byte writer behind the tests: its
 * calls append in wire order and chain, so an answer is an owner name followed by a record.
 * Offsets taken with size() while writing become compression pointers later, which is how the
 * tests build CNAME chains, pointer chains and malformed names. The last two tests place their
 * input exactly at a limit of the parser and one step beyond it.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/linux/filter/DNSAnswer.h"

namespace velto::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A response written record by record; names may end in a compression pointer.
class Message {
 public:
  // The defaults make a valid reply: 0x81 sets the response bit and recursion desired, so passing
  // 0x01 turns the same bytes into a query. The question count is declared here, not counted, so a
  // message with two questions must pass 2. The answer count starts at zero and grows in record().
  explicit Message(std::uint8_t flags = 0x81, std::uint8_t rcode = 0, std::uint16_t questions = 1) {
    bytes_ = {0x12, 0x34, flags, rcode, 0, static_cast<std::uint8_t>(questions), 0, 0, 0, 0, 0, 0};
  }

  // Labels, then either the root or a pointer to `pointer`.
  Message& name(const std::string& dotted, std::optional<std::uint16_t> pointer = std::nullopt) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto end = dotted.find('.', start);
      if (end == std::string::npos) end = dotted.size();
      bytes_.push_back(static_cast<std::uint8_t>(end - start));
      bytes_.insert(bytes_.end(), dotted.begin() + start, dotted.begin() + end);
      start = end + 1;
    }
    // A pointer takes the place of the closing zero byte, since the name goes on at its target.
    // The top two bits mark it and leave 14 for the offset, so targets must stay below 0x4000.
    if (pointer)
      return raw({static_cast<std::uint8_t>(0xc0 | *pointer >> 8),
                  static_cast<std::uint8_t>(*pointer & 0xff)});
    return raw({0});
  }
  Message& question(const std::string& dotted, std::uint16_t type = 1) {
    name(dotted);
    return u16(type).u16(1);
  }
  // An answer record's fixed part after its owner name; counts the record.
  Message& record(std::uint16_t type, std::uint32_t ttl, std::uint16_t length) {
    // Byte 7 is the low half of the header's answer count. The high half is never touched, so a
    // message can hold at most 255 records.
    ++bytes_[7];
    u16(type).u16(1).u16(static_cast<std::uint16_t>(ttl >> 16)).u16(ttl & 0xffff);
    return u16(length);
  }
  // A record whose data `write` puts down, its length filled in after.
  Message& record(std::uint16_t type, std::uint32_t ttl,
                  const std::function<void(Message&)>& write) {
    // Writes a zero length first, because the size is unknown until the callback has run. The two
    // bytes just before start are that field and are overwritten afterwards. The callback gets
    // this same message, so m.size() inside it is the true offset of what it writes next.
    record(type, ttl, 0);
    std::size_t start = bytes_.size();
    write(*this);
    std::size_t length = bytes_.size() - start;
    bytes_[start - 2] = static_cast<std::uint8_t>(length >> 8);
    bytes_[start - 1] = static_cast<std::uint8_t>(length);
    return *this;
  }
  // The length is always declared as 4, whatever address holds; a record with another size has to
  // be built with record() and raw().
  Message& a(std::uint32_t ttl, Bytes address) {
    record(1, ttl, 4);
    return raw(address);
  }
  Message& raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }
  Message& u16(std::uint16_t value) {
    return raw({static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)});
  }
  std::size_t size() const { return bytes_.size(); }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The header takes 12 bytes, so the first question's name begins at offset 12 in every message.
constexpr std::uint16_t kQuestionName = 12;

// Builds the expected entry through mappedIPv4, so the tests can state an IPv4 address as four
// bytes. The span has a fixed extent of 4, so address must hold at least that many.
DNSAnswer::Address v4(Bytes address, std::uint32_t ttl) {
  return {DNSAnswer::mappedIPv4(std::span<const std::uint8_t, 4>(address.data(), 4)), ttl};
}

TEST(DNSAnswerTest, ReadsTheAskedNameAndItsAddresses) {
  // The question is asked in mixed case and expected back in lower case. Both owner names are
  // pointers to it, and the two addresses must keep their message order and their own TTLs.
  Message plain;
  plain.question("WWW.Example.COM").name("", kQuestionName).a(300, {192, 0, 2, 1});
  plain.name("", kQuestionName).a(60, {192, 0, 2, 2});
  auto answer = DNSAnswer::parse(plain.bytes());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->question, "www.example.com");
  EXPECT_EQ(answer->addresses,
            (std::vector<DNSAnswer::Address>{v4({192, 0, 2, 1}, 300), v4({192, 0, 2, 2}, 60)}));

  Message six;
  six.question("v6.test", 28).name("", kQuestionName).record(28, 30, 16);
  Bytes address = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  six.raw(address);
  answer = DNSAnswer::parse(six.bytes());
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->addresses.size(), 1u);
  EXPECT_TRUE(std::equal(address.begin(), address.end(), answer->addresses[0].bytes.begin()));
}

TEST(DNSAnswerTest, FollowsTheCNAMEChainButKeepsTheAskedName) {
  // www.gamma.test -> edge.cdn.test -> (compressed) host.cdn.test -> A; an unrelated A between.
  Message chain;
  chain.question("www.gamma.test");
  std::uint16_t edge = 0, host = 0;
  chain.name("", kQuestionName).record(5, 600, [&](Message& m) {
    edge = static_cast<std::uint16_t>(m.size());
    m.name("edge.cdn.test");
  });
  chain.name("other.test").a(5, {198, 51, 100, 9});
  chain.name("", edge).record(5, 120, [&](Message& m) {
    host = static_cast<std::uint16_t>(m.size());
    // The label "edge" takes five bytes with its length, so edge + 5 is the offset of "cdn.test"
    // inside the first CNAME's data. "host" followed by that pointer therefore reads as
    // host.cdn.test.
    m.name("host", static_cast<std::uint16_t>(edge + 5));
  });
  chain.name("", host).a(3600, {203, 0, 113, 5});
  auto answer = DNSAnswer::parse(chain.bytes());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->question, "www.gamma.test");
  // The least TTL along the chain.
  EXPECT_EQ(answer->addresses, std::vector<DNSAnswer::Address>{v4({203, 0, 113, 5}, 120)});
}

TEST(DNSAnswerTest, RefusesWhatItCannotReadWhole) {
  Message good;
  good.question("a.test").name("", kQuestionName).a(60, {192, 0, 2, 1});
  ASSERT_TRUE(DNSAnswer::parse(good.bytes()));
  // Cut anywhere, the message is refused, never read in part.
  for (std::size_t length = 0; length < good.size(); ++length)
    EXPECT_FALSE(DNSAnswer::parse(std::span(good.bytes()).first(length))) << length;

  // Varies just the owner name: the question and the A record around it are well formed, so a
  // refusal comes down to the name under test.
  auto withAnswerName = [](std::function<void(Message&)> owner) {
    Message message;
    message.question("a.test");
    owner(message);
    return message.a(60, {192, 0, 2, 1});
  };
  // Offset of the owner name: 12 header bytes, 8 for a.test and 4 for type and class make 24. A
  // pointer written there to 24 aims at itself, and one to 26 aims just behind its own two bytes.
  std::uint16_t answerName = static_cast<std::uint16_t>(Message().question("a.test").size());
  struct Case {
    const char* name;
    Message message;
  };
  const Case cases[] = {
      {"a pointer to itself", withAnswerName([&](Message& m) { m.name("", answerName); })},
      {"a pointer forwards",
       withAnswerName([&](Message& m) { m.name("", static_cast<std::uint16_t>(answerName + 2)); })},
      {"a pointer past the end", withAnswerName([](Message& m) {
         // Both top bits are set and the rest is all ones, giving offset 0x3fff, far beyond this
         // short message.
         m.raw({0xff, 0xff});
       })},
      {"a label with a dot", withAnswerName([](Message& m) {
         m.raw({3, 'a', '.', 'b', 0});
       })},
      {"a label with a control byte", withAnswerName([](Message& m) {
         m.raw({1, '\n', 0});
       })},
      {"a reserved label type", withAnswerName([](Message& m) {
         m.raw({0x41, 'a', 0});
       })},
      {"a name over 255 bytes", withAnswerName([&](Message& m) {
         // Four labels of 63 bytes with their length bytes make 256, and the root makes 257. Each
         // label is legal by itself, so the total length is what is wrong.
         for (int i = 0; i < 4; ++i) m.raw({63}).raw(Bytes(63, 'x'));
         m.raw({0});
       })},
      {"a query", Message(0x01).question("a.test").name("", kQuestionName).a(60, {192, 0, 2, 1})},
      {"NXDOMAIN",
       Message(0x81, 3).question("a.test").name("", kQuestionName).a(60, {192, 0, 2, 1})},
      {"two questions",
       Message(0x81, 0, 2).question("a.test").question("b.test").name("", kQuestionName)},
      {"no address", Message().question("a.test")},
      {"an address of another name",
       Message().question("a.test").name("b.test").a(9, {1, 2, 3, 4})},
      {"an A record of five bytes",
       [] {
         // The declared length matches the five bytes present, so the record is framed correctly
         // and has to be refused for its size as an address.
         Message m;
         m.question("a.test").name("", kQuestionName).record(1, 60, 5).raw({1, 2, 3, 4, 5});
         return m;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(DNSAnswer::parse(c.message.bytes())) << c.name;
}

TEST(DNSAnswerTest, AChainLongerThanTheBoundIsNotFollowed) {
  // Links are CNAME records from n0 to n1 and so on, with the address on the last name. Names are
  // written out in full, so the limit on pointers cannot interfere with the one on links.
  for (int links : {DNSAnswer::kMaxChain, DNSAnswer::kMaxChain + 1}) {
    Message message;
    message.question("n0.test");
    for (int i = 0; i < links; ++i) {
      std::string target = "n" + std::to_string(i + 1) + ".test";
      message.name("n" + std::to_string(i) + ".test").record(5, 60, [&](Message& m) {
        m.name(target);
      });
    }
    message.name("n" + std::to_string(links) + ".test").a(60, {192, 0, 2, 1});
    EXPECT_EQ(DNSAnswer::parse(message.bytes()).has_value(), links <= DNSAnswer::kMaxChain)
        << links;
  }
}

TEST(DNSAnswerTest, ANameIsReadThroughAtMostTheBoundOfPointers) {
  for (int pointers : {DNSAnswer::kMaxPointers, DNSAnswer::kMaxPointers + 1}) {
    Message message;
    message.question("a.test");
    // A record of another type holds a chain of pointers, each to the one before, the first to
    // the question's name; the address's owner is a pointer to the last.
    std::uint16_t last = 0;
    message.name("", kQuestionName).record(16, 60, [&](Message& m) {
      std::uint16_t previous = kQuestionName;
      // Starts at 1 because the address's owner name is itself one pointer. For a total of 3 the
      // record holds two: the owner leads to the second, that to the first, and that to the
      // question's name. The bound must be at least 2, or last would stay 0.
      for (int i = 1; i < pointers; ++i) {
        last = static_cast<std::uint16_t>(m.size());
        m.name("", previous);
        previous = last;
      }
    });
    message.name("", last).a(60, {192, 0, 2, 1});
    const auto answer = DNSAnswer::parse(message.bytes());
    EXPECT_EQ(answer.has_value(), pointers <= DNSAnswer::kMaxPointers) << pointers;
  }
}

}  // namespace
}  // namespace velto::platform
