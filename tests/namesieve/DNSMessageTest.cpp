/*
 * Checks how DNS queries are parsed and how replies are built from them, on messages put together
 * byte by byte. The small builders header, name, concat and query make up the wire format, and
 * most tests change one part of it and compare the parsed fields or the reply bytes. Parsing and
 * replying are tested as a pair: what parseQuery rejects gets no answer from makeResponse, and a
 * reply built from an already parsed query must equal the one built from the bytes. Refusals,
 * which carry a header alone, are covered separately.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "namesieve/dns/DNSMessage.h"

namespace velto::namesieve {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAreArray;

// flags2 is the third header byte, holding QR, OPCODE, AA, TC and RD; the default 0x01 sets RD
// alone. The fourth byte is fixed at 0x20, the AD bit, so that tests can see replies drop it. The
// counts fill only their low bytes.
Bytes header(std::uint8_t flags2 = 0x01, std::uint8_t qdcount = 1, std::uint8_t arcount = 0) {
  return {0x12, 0x34, flags2, 0x20, 0x00, qdcount, 0x00, 0x00, 0x00, 0x00, 0x00, arcount};
}

// Length-prefixed labels and the terminating zero byte.
Bytes name(const std::vector<std::string>& labels) {
  // Lengths are not checked, on purpose: a label of 64 characters yields the length byte 0x40,
  // which the reject cases need. No labels at all yields the root name, a single zero byte.
  Bytes out;
  for (const auto& label : labels) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.push_back(0);
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

const Bytes kTypeAClassIN = {0x00, 0x01, 0x00, 0x01};
// Root owner, TYPE 41 (0x0029), a UDP payload size of 1232 (0x04D0) in the CLASS field, the DO bit
// in the TTL field, and no data. The server's own record below offers 4096 (0x1000) and leaves DO
// clear, so an echoed client record would be noticed.
const Bytes kOPTFromClient = {0x00, 0x00, 0x29, 0x04, 0xD0, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00};
const Bytes kOPTOfOurs = {0x00, 0x00, 0x29, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

Bytes query(const std::vector<std::string>& labels, std::uint8_t arcount = 0, Bytes after = {}) {
  return concat({header(0x01, 1, arcount), name(labels), kTypeAClassIN, after});
}

TEST(DNSMessageTest, WorkedExampleRepliesByteForByte) {
  const Bytes q = {0x12, 0x34, 0x01, 0x20, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                   0x00, 0x01, 0x61, 0x01, 0x62, 0x00, 0x00, 0x01, 0x00, 0x01};
  // Byte 2 is QR 0x80 + AA 0x04 + RD 0x01 = 0x85, and byte 3 is RA 0x80 + RCODE 3 = 0x83; the
  // query's AD bit is gone. Without AA and with RCODE 2 the pair becomes 0x81 0x82.
  const Bytes nxdomain = {0x12, 0x34, 0x85, 0x83, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                          0x00, 0x01, 0x61, 0x01, 0x62, 0x00, 0x00, 0x01, 0x00, 0x01};
  Bytes servfail = nxdomain;
  servfail[2] = 0x81;
  servfail[3] = 0x82;

  EXPECT_EQ(DNSMessage::makeResponse(q, 3, true), nxdomain);
  EXPECT_EQ(DNSMessage::makeResponse(q, 2, false), servfail);
  // The range is half-open: the name takes 5 bytes, type and class 4, so the question runs from 12
  // up to, not including, 21.
  const DNSMessage::Query expected{.transactionID = 0x1234,
                                   .name = "a.b",
                                   .qtype = 1,
                                   .questionSectionRange = {12, 21},
                                   .hadEDNS0 = false};
  EXPECT_EQ(DNSMessage::parseQuery(q), expected);
}

struct RejectCase {
  const char* reason;
  Bytes message;
};

// In the order the checks run; each message fails for its own reason only.
std::vector<RejectCase> rejectCases() {
  // Pointer 0xC0 0x0C means offset 12, the first byte after the header. The forward pointer's 0x16
  // is 22: 12 header bytes, 6 of name and 4 of type and class, exactly where the blocked name
  // starts. The long name comes to 3 * 64 + 63 + 1 = 256 bytes, one above the limit. OPCODE sits
  // in bits 3 to 6, hence the shifts.
  return {
      {"shorter than 12 bytes", Bytes(11, 0x01)},
      {"header only", header()},
      {"QR set", concat({header(0x81), name({"a"}), kTypeAClassIN})},
      {"NOTIFY opcode", concat({header(4 << 3), name({"a"}), kTypeAClassIN})},
      {"UPDATE opcode", concat({header(5 << 3), name({"a"}), kTypeAClassIN})},
      {"QDCOUNT 0", concat({header(0x01, 0), name({"a"}), kTypeAClassIN})},
      {"pointer to itself", concat({header(), Bytes{0xC0, 0x0C}, kTypeAClassIN})},
      // The blocked name placed after the question, where a forward pointer would fetch it.
      {"forward pointer", concat({header(), Bytes{0x03, 'w', 'w', 'w', 0xC0, 0x16}, kTypeAClassIN,
                                  name({"blocked", "example"})})},
      {"pointer back into its own name",
       concat({header(), Bytes{0x01, 'a', 0xC0, 0x0C}, kTypeAClassIN})},
      {"pointer cut short", concat({header(), Bytes{0xC0}})},
      {"extended label type 0x80", concat({header(), Bytes{0x80, 0x00}, kTypeAClassIN})},
      {"label length byte 64", concat({header(), name({std::string(64, 'a')}), kTypeAClassIN})},
      {"extended label type 0x40", concat({header(), Bytes{0x40, 0x00}, kTypeAClassIN})},
      {"name of 256 bytes", query({std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'),
                                   std::string(62, 'd')})},
      {"label past the end", concat({header(), Bytes{0x05, 'a', 'b'}})},
      {"no terminating zero byte", concat({header(), Bytes{0x01, 'a'}})},
      {"root name without QTYPE and QCLASS", concat({header(), Bytes{0x00}})},
      {"three bytes after the name", concat({header(), name({"a"}), Bytes{0x00, 0x01, 0x00}})},
  };
}

TEST(DNSMessageTest, RejectsWhatIsNotAWellFormedStandardQuery) {
  for (const auto& c : rejectCases()) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(DNSMessage::parseQuery(c.message), std::nullopt);
    EXPECT_EQ(DNSMessage::makeResponse(c.message, 3, true), std::nullopt);
  }
}

TEST(DNSMessageTest, AcceptsAnyTCAARDBitsAndIgnoresTheSecondFlagsByte) {
  for (std::uint8_t flags2 : {0x00, 0x02, 0x04, 0x07}) {
    Bytes q = concat({header(flags2), name({"a"}), kTypeAClassIN});
    // Sets all the bits of the byte, RCODE included, so a reply that copied any of it would differ
    // from 0x83, which is RA plus RCODE 3.
    q[3] = 0xFF;
    const auto parsed = DNSMessage::parseQuery(q);
    ASSERT_TRUE(parsed) << int{flags2};
    EXPECT_EQ(parsed->name, "a");
    // The reply keeps RD only; TC, the query's AA and the second byte's Z, AD, CD are dropped.
    const auto reply = DNSMessage::makeResponse(q, 3, false);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[2], 0x80 | (flags2 & 0x01));
    EXPECT_EQ((*reply)[3], 0x83);
  }
}

TEST(DNSMessageTest, NameLimitsCountLengthBytesAndTheTerminatingZero) {
  // On the wire this is 3 * 64 + 62 + 1 = 255 bytes, the most a name may take. As text it is 250
  // characters and 3 dots, thus 253.
  const auto longest = DNSMessage::parseQuery(query(
      {std::string(63, 'a'), std::string(63, 'b'), std::string(63, 'c'), std::string(61, 'd')}));
  ASSERT_TRUE(longest);
  EXPECT_EQ(longest->name.size(), 253u);
  EXPECT_EQ(longest->questionSectionRange, (DNSMessage::ByteRange{12, 12 + 255 + 4}));

  const auto widestLabel = DNSMessage::parseQuery(query({std::string(63, 'x'), "com"}));
  ASSERT_TRUE(widestLabel);
  EXPECT_EQ(widestLabel->name, std::string(63, 'x') + ".com");
}

TEST(DNSMessageTest, NamesAreJoinedAndLowerCasedWithTheFullUnicodeMapping) {
  struct Case {
    std::vector<std::string> labels;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"Ab", "CD"}, "ab.cd"},
      {{"WWW", "Example", "COM"}, "www.example.com"},
      {{"a.b", "c"}, "a.b.c"},                             // a dot inside a label is taken as it is
      {{"\xC3\x84pfel", "DE"}, "\xC3\xA4pfel.de"},         // Äpfel
      {{"\xC4\xB0stanbul", "tr"}, "i\xCC\x87stanbul.tr"},  // İ maps to i + U+0307
      // Joined before lower-casing: a sigma is final only at the end of the whole name.
      {{"\xCE\x9F\xCE\xA3"}, "\xCE\xBF\xCF\x82"},
      {{"\xCE\x9F\xCE\xA3", "gr"}, "\xCE\xBF\xCF\x83.gr"},
      {{std::string("a\0b", 3)}, std::string("a\0b", 3)},  // NUL is valid UTF-8
  };
  for (const auto& c : cases) {
    const auto parsed = DNSMessage::parseQuery(query(c.labels));
    ASSERT_TRUE(parsed) << c.expected;
    EXPECT_EQ(parsed->name, c.expected);
  }
}

TEST(DNSMessageTest, NamesThatAreNotUTF8KeepTheirBytesWithOnlyASCIILettersLowerCased) {
  struct Case {
    const char* what;
    std::vector<std::string> labels;
    std::string expected;
  };
  // The surrogate row encodes U+D800 and the over-long row spells a slash in two bytes; both have
  // a plausible bit pattern, yet strict UTF-8 forbids them.
  const std::vector<Case> cases = {
      {"byte 0xFF", {"\xFF", "Blocked", "EXAMPLE"}, "\xFF.blocked.example"},
      {"truncated sequence", {"a\xC3", "Com"}, "a\xC3.com"},
      {"surrogate", {"\xED\xA0\x80", "x"}, "\xED\xA0\x80.x"},
      {"over-long form", {"\xC0\xAF"}, "\xC0\xAF"},
      // One label that is not UTF-8 keeps the others' bytes too: no mapping of a whole name.
      {"with a UTF-8 label", {"\xC3\x84", "\xFF"}, "\xC3\x84.\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes q = query(c.labels);
    const auto parsed = DNSMessage::parseQuery(q);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->name, c.expected);
    const auto reply = DNSMessage::makeResponse(q, 3, true);
    ASSERT_TRUE(reply);
    // The reply repeats the bytes received, not the lower-cased name.
    EXPECT_THAT(Bytes(reply->begin() + 12, reply->end()),
                ElementsAreArray(q.begin() + 12, q.end()));
  }
}

TEST(DNSMessageTest, CompressedNameIsReadThroughItsPointerAndRepliedWrittenOut) {
  // The pointer's target lies in the header: QDCOUNT's low byte 1 is a label length, ANCOUNT's
  // bytes are "X" and the zero byte ending the name.
  Bytes q =
      concat({header(), Bytes{0x03, 'W', 'w', 'w', 0xC0, 0x05}, Bytes{0x00, 0x1C, 0x00, 0x01}});
  // Read as a count, these two bytes claim 0x5800 answers; the query is still accepted, so ANCOUNT
  // does not decide whether a query is well formed.
  q[6] = 'X';
  q[7] = 0x00;
  const auto parsed = DNSMessage::parseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "www.x");
  EXPECT_EQ(parsed->qtype, 28);
  // The range measures the bytes in the message, 4 for the label and 2 for the pointer, not the
  // length of the expanded name.
  EXPECT_EQ(parsed->questionSectionRange, (DNSMessage::ByteRange{12, 12 + 6 + 4}));

  const auto reply = DNSMessage::makeResponse(q, 3, true);
  ASSERT_TRUE(reply);
  // The name has to be written out: the reply has a header of its own, in which offset 6 no longer
  // holds X, so a copied pointer would lead to a different name.
  const Bytes question =
      concat({Bytes{0x03, 'W', 'w', 'w', 0x01, 'X', 0x00}, Bytes{0x00, 0x1C, 0x00, 0x01}});
  EXPECT_THAT(Bytes(reply->begin() + 12, reply->end()), ElementsAreArray(question));
  EXPECT_EQ((*reply)[5], 1);
  EXPECT_EQ((*reply)[7], 0);  // ANCOUNT: the header is the reply's own
  // A reply has QR set and would be rejected, so its first four bytes are swapped for those of a
  // query before it is read back.
  EXPECT_EQ(DNSMessage::parseQuery(
                concat({Bytes{0x12, 0x34, 0x01, 0x00}, Bytes(reply->begin() + 4, reply->end())}))
                ->name,
            "www.x");
}

TEST(DNSMessageTest, RefusalsAnswerWhatCannotBeDecidedAndNeverAResponse) {
  struct Case {
    const char* what;
    Bytes message;
    std::optional<Bytes> expected;
  };
  // The pointer leads to offset 32, past the 18 bytes of the message.
  const Bytes forward = concat({header(0x01), Bytes{0xC0, 0x20}, kTypeAClassIN});
  // A refusal is a bare header with all four counts zero, since the question may be unreadable.
  // For NOTIFY, 0xA0 is QR plus OPCODE 4 shifted by 3, and 0x84 is RA plus RCODE 4. Responses get
  // no answer, or two servers could go on answering each other.
  const std::vector<Case> cases = {
      {"forward pointer: FORMERR, RD kept", forward,
       Bytes{0x12, 0x34, 0x81, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"QDCOUNT 0: FORMERR", header(0x00, 0),
       Bytes{0x12, 0x34, 0x80, 0x81, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"NOTIFY: NOTIMP, OPCODE kept", concat({header(4 << 3), name({"a"}), kTypeAClassIN}),
       Bytes{0x12, 0x34, 0xA0, 0x84, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"a response gets nothing", concat({header(0x81), name({"a"}), kTypeAClassIN}), std::nullopt},
      {"shorter than a header gets nothing", Bytes(11, 0x00), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(DNSMessage::makeRefusal(c.message), c.expected);
  }
}

TEST(DNSMessageTest, ReplyEchoesTheQuestionInTheClientsLetterCase) {
  const Bytes q = query({"Ab", "CD"});
  const auto reply = DNSMessage::makeResponse(q, 3, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), q.size());
  // Clients that vary the letter case of their queries compare the echo, so lower-casing must not
  // reach the reply.
  EXPECT_THAT(Bytes(reply->begin() + 12, reply->end()), ElementsAreArray(q.begin() + 12, q.end()));
}

TEST(DNSMessageTest, OnlyTheFirstQuestionIsRead) {
  Bytes q = concat({header(0x01, 2), name({"first"}), Bytes{0x00, 0x1C, 0x00, 0x01},
                    name({"second"}), kTypeAClassIN});
  const auto parsed = DNSMessage::parseQuery(q);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->name, "first");
  EXPECT_EQ(parsed->qtype, 28);
  // "first" takes 1 + 5 + 1 = 7 bytes, and the range stops before the second question; the reply
  // leaves that one out, so its count has to be 1.
  EXPECT_EQ(parsed->questionSectionRange, (DNSMessage::ByteRange{12, 12 + 7 + 4}));
  const auto reply = DNSMessage::makeResponse(q, 3, true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->size(), 12u + 7 + 4);
  EXPECT_EQ((*reply)[5], 1);  // QDCOUNT
}

TEST(DNSMessageTest, EDNS0IsRecognisedOnlyDirectlyAfterTheFirstQuestion) {
  struct Case {
    const char* what;
    std::uint8_t arcount;
    Bytes after;
    bool expected;
  };
  // Detection needs a non-zero ARCOUNT and three bytes right behind the question: a zero owner,
  // then 0x00 0x29. The rest of the record is not required, as the second row shows.
  const std::vector<Case> cases = {
      {"OPT after the question", 1, kOPTFromClient, true},
      {"only root, TYPE OPT", 1, {0x00, 0x00, 0x29}, true},
      {"ARCOUNT 0", 0, kOPTFromClient, false},
      {"two bytes after the question", 1, {0x00, 0x00}, false},
      {"owner is not the root", 1, {0x01, 0x00, 0x29}, false},
      {"TYPE is not OPT", 1, {0x00, 0x00, 0x2A}, false},
      {"TYPE high byte set", 1, {0x00, 0x01, 0x29}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes q = query({"example", "com"}, c.arcount, c.after);
    const auto parsed = DNSMessage::parseQuery(q);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hadEDNS0, c.expected);
    // example.com takes 8 + 4 + 1 = 13 bytes, so the end stays at 29 whatever follows the
    // question.
    EXPECT_EQ(parsed->questionSectionRange.end, 12 + 13 + 4);

    const auto reply = DNSMessage::makeResponse(q, 3, true);
    ASSERT_TRUE(reply);
    const Bytes question(q.begin() + 12, q.begin() + 12 + 13 + 4);
    // The last header byte is ARCOUNT, which must agree with whether an OPT record is appended.
    const Bytes expected = concat({Bytes{0x12, 0x34, 0x85, 0x83, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                         0x00, static_cast<std::uint8_t>(c.expected)},
                                   question, c.expected ? kOPTOfOurs : Bytes{}});
    EXPECT_EQ(*reply, expected);
  }
}

TEST(DNSMessageTest, ReplyKeepsRCODEToItsFourBits) {
  // 0xF3 & 0x0F is 3; unmasked, the upper bits would spill into RA and its neighbours.
  const auto reply = DNSMessage::makeResponse(query({"a"}), 0xF3, false);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)[3], 0x83);
}

TEST(DNSMessageTest, AReplyFromTheQueryAlreadyReadIsTheReplyFromTheBytes) {
  Bytes compressed =
      concat({header(), Bytes{0x03, 'W', 'w', 'w', 0xC0, 0x05}, Bytes{0x00, 0x1C, 0x00, 0x01}});
  compressed[6] = 'X';
  compressed[7] = 0x00;
  struct Case {
    const char* what;
    Bytes message;
  };
  const std::vector<Case> cases = {
      {"plain", query({"Ab", "CD"})},
      {"with EDNS0", query({"example", "com"}, 1, kOPTFromClient)},
      {"compressed name", compressed},
      {"not UTF-8", query({"\xFF", "Blocked"})},
      {"two questions",
       concat({header(0x01, 2), name({"first"}), kTypeAClassIN, name({"second"}), kTypeAClassIN})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = DNSMessage::parseQuery(c.message);
    ASSERT_TRUE(parsed);
    for (const auto& [rcode, authoritative] : {std::pair{3, true}, std::pair{2, false}}) {
      const auto fromBytes = DNSMessage::makeResponse(c.message, rcode, authoritative);
      ASSERT_TRUE(fromBytes);
      // Both overloads must agree byte for byte, so a caller that has already parsed the query can
      // skip the second parse.
      EXPECT_EQ(DNSMessage::makeResponse(c.message, *parsed, rcode, authoritative), fromBytes);
    }
  }
}

TEST(DNSMessageTest, AQueryReadFromOtherBytesGetsNoReplyRatherThanAWrongOne) {
  const Bytes longer = query({"longer", "example"});
  const Bytes shorter = query({"a"});
  const auto parsedLonger = DNSMessage::parseQuery(longer);
  const auto parsedShorter = DNSMessage::parseQuery(shorter);
  ASSERT_TRUE(parsedLonger && parsedShorter);
  // The question would end past the message, or before the name does.
  EXPECT_EQ(DNSMessage::makeResponse(shorter, *parsedLonger, 3, true), std::nullopt);
  // The longer question ends at 12 + 16 + 4 = 32, but the shorter message has 19 bytes. The other
  // way round, 19 falls inside a name that runs up to 28. A bare header has 12 bytes, too few for
  // either.
  EXPECT_EQ(DNSMessage::makeResponse(longer, *parsedShorter, 3, true), std::nullopt);
  EXPECT_EQ(DNSMessage::makeResponse(header(), *parsedShorter, 3, true), std::nullopt);
}

}  // namespace
}  // namespace velto::namesieve
