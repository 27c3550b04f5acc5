/*
 * Checks the framing of DNS messages over TCP, where a two-byte big-endian length precedes each
 * message. Bytes go into the reassembler in pieces of any size through append, and nextMessage is
 * called until it returns nothing, which means that more bytes are needed. The leftover buffer is
 * compared as well, to show that an unfinished frame is kept and a finished one removed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "namesieve/dns/DNSTCP.h"

namespace velto::namesieve {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Copies the view, so the result does not depend on the reassembler's storage staying put during
// later calls.
Bytes pending(const DNSTCP::Reassembler& reassembler) {
  const auto view = reassembler.buffer();
  return Bytes(view.begin(), view.end());
}

TEST(DNSTCPTest, OneWholeFrame) {
  DNSTCP::Reassembler reassembler;
  reassembler.append(Bytes{0x00, 0x03, 0x41, 0x42, 0x43});
  EXPECT_EQ(reassembler.nextMessage(), (Bytes{0x41, 0x42, 0x43}));
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  EXPECT_THAT(pending(reassembler), IsEmpty());
}

TEST(DNSTCPTest, FrameSplitAcrossAppends) {
  DNSTCP::Reassembler reassembler;
  reassembler.append(Bytes{0x00, 0x03, 0x41});
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  EXPECT_THAT(pending(reassembler), ElementsAre(0x00, 0x03, 0x41));
  // An empty piece must neither complete the frame nor disturb what is held.
  reassembler.append(Bytes{});
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  reassembler.append(Bytes{0x42, 0x43});
  EXPECT_EQ(reassembler.nextMessage(), (Bytes{0x41, 0x42, 0x43}));
}

TEST(DNSTCPTest, SeveralFramesInOnePieceThenAPartialLength) {
  DNSTCP::Reassembler reassembler;
  reassembler.append(Bytes{0x00, 0x01, 0x41, 0x00, 0x02, 0x42, 0x43, 0x00});
  EXPECT_EQ(reassembler.nextMessage(), (Bytes{0x41}));
  EXPECT_EQ(reassembler.nextMessage(), (Bytes{0x42, 0x43}));
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  EXPECT_THAT(pending(reassembler), ElementsAre(0x00));
  // The kept byte is the high byte of the next length.
  reassembler.append(Bytes{0x01, 0x44});
  EXPECT_EQ(reassembler.nextMessage(), (Bytes{0x44}));
}

TEST(DNSTCPTest, SingleByteYieldsNothingAndZeroLengthYieldsAnEmptyMessage) {
  DNSTCP::Reassembler reassembler;
  reassembler.append(Bytes{0x00});
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  reassembler.append(Bytes{0x00});
  // An empty message differs from no message: a loop that took it for the end would leave the
  // frames behind it unread.
  EXPECT_EQ(reassembler.nextMessage(), Bytes{});
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  EXPECT_THAT(pending(reassembler), IsEmpty());
}

TEST(DNSTCPTest, LargestFrameIsExtractedWhole) {
  Bytes message(65535);
  // A varying pattern, so that lost or shifted bytes show up in the comparison; a constant fill
  // would hide them.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
  const auto framed = DNSTCP::frame(message);
  ASSERT_TRUE(framed);
  EXPECT_THAT(Bytes(framed->begin(), framed->begin() + 2), ElementsAre(0xFF, 0xFF));

  DNSTCP::Reassembler reassembler;
  // Holds back the last byte: 65536 of 65537 bytes must still yield nothing.
  reassembler.append(std::span(*framed).first(framed->size() - 1));
  EXPECT_EQ(reassembler.nextMessage(), std::nullopt);
  reassembler.append(std::span(*framed).last(1));
  EXPECT_EQ(reassembler.nextMessage(), message);
  EXPECT_THAT(pending(reassembler), IsEmpty());
}

TEST(DNSTCPTest, FramePrefixesTheBigEndianLength) {
  const auto framed300 = DNSTCP::frame(Bytes(300, 0xAB));
  ASSERT_TRUE(framed300);
  EXPECT_EQ(framed300->size(), 302u);
  // 300 is 0x012C, so the high byte 0x01 comes first.
  EXPECT_THAT(Bytes(framed300->begin(), framed300->begin() + 3), ElementsAre(0x01, 0x2C, 0xAB));
  EXPECT_EQ(DNSTCP::frame(Bytes{}), (Bytes{0x00, 0x00}));
  // One byte more than a 16-bit length can express, hence no frame.
  EXPECT_EQ(DNSTCP::frame(Bytes(65536)), std::nullopt);
}

TEST(DNSTCPTest, ByteByByteStreamYieldsTheSameMessagesAsWholeAppends) {
  // The empty message sits in the middle so that the frames after it prove that reading carries
  // on.
  const std::vector<Bytes> messages = {{0x01}, {}, Bytes(300, 0x5A), {0x02, 0x03}};
  Bytes stream;
  for (const auto& m : messages) {
    const auto framed = DNSTCP::frame(m);
    stream.insert(stream.end(), framed->begin(), framed->end());
  }
  DNSTCP::Reassembler reassembler;
  std::vector<Bytes> received;
  for (std::uint8_t byte : stream) {
    // The span covers the loop variable, which is gone after this step, so append has to copy the
    // byte.
    reassembler.append(std::span(&byte, 1));
    while (auto m = reassembler.nextMessage()) received.push_back(std::move(*m));
  }
  EXPECT_EQ(received, messages);
  EXPECT_THAT(pending(reassembler), IsEmpty());
}

}  // namespace
}  // namespace velto::namesieve
