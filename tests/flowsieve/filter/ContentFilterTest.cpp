/*
 * Checks how addresses become text and how a verdict reached late finds its way back to the
 * backend. The text cases for IPv6 parse an input with inet_pton and compare what addressText
 * makes of the bytes, so the spelling of the input cannot leak into the result. The resume case
 * pairs a provider that leaves flows paused with a resumer that stores the last call it received.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "platform/ContentFilter.h"

namespace velto::platform {
namespace {

IPv6Address v6(const char* text) {
  IPv6Address address;
  // An unparsable text fails the test and names itself, but the address is still returned: ASSERT
  // needs a void function, so this helper has to use EXPECT.
  EXPECT_EQ(::inet_pton(AF_INET6, text, address.bytes.data()), 1) << text;
  return address;
}

TEST(ContentFilterTest, IPv6TextFollowsRfc5952) {
  struct Case {
    const char* input;
    const char* expected;
    const char* hazard;
  } cases[] = {
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1", "lower case, longest zero run compressed"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", "a single zero group is not compressed"},
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1", "the longest run wins over an earlier shorter one"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", "of equal runs the first is compressed"},
      {"0:0:0:0:0:0:0:0", "::", "all zeros"},
      {"0:0:0:0:0:0:0:1", "::1", "loopback"},
      {"fe80:0:0:0:0:0:0:0", "fe80::", "run at the end"},
      {"2001:0db8:00aa:0000:0000:0000:0000:0bcd", "2001:db8:aa::bcd", "leading zeros dropped"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", "IPv4-mapped keeps the dotted quad"},
      {"::10.0.0.1", "::a00:1", "the deprecated IPv4-compatible form is plain hex"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addressText(v6(c.input)), c.expected) << c.hazard;
  }
}

TEST(ContentFilterTest, IPv4TextIsADottedQuadWithoutLeadingZeros) {
  EXPECT_EQ(addressText(IPv4Address{{10, 0, 255, 7}}), "10.0.255.7");
  EXPECT_EQ(addressText(IPv4Address{{0, 0, 0, 0}}), "0.0.0.0");
}

class RecordingResumer : public FlowResumer {
 public:
  void resumeFlow(const FlowRef& flow, NewFlowVerdict verdict) override {
    last = flow;
    lastVerdict = verdict;
  }
  FlowRef last;
  // Starts as pause, which the test does not send, so a later drop proves that the call arrived.
  NewFlowVerdict lastVerdict = NewFlowVerdict::pause;
};

class NullProvider : public FilterDataProviderBase {
 public:
  using FilterDataProviderBase::FilterDataProviderBase;
  void startFilter(std::function<void()> completion) override { completion(); }
  NewFlowVerdict handleNewFlow(const FlowRef&) override { return NewFlowVerdict::pause; }
  void stopFilter(std::function<void()> completion) override { completion(); }
};

TEST(ContentFilterTest, ResumeReachesTheBackendWhileItLivesAndIsDroppedAfter) {
  auto resumer = std::make_shared<RecordingResumer>();
  NullProvider provider(resumer);
  auto flow = std::make_shared<FilterSocketFlow>();
  provider.resumeFlow(flow, NewFlowVerdict::drop);
  EXPECT_EQ(resumer->last, flow);
  EXPECT_EQ(resumer->lastVerdict, NewFlowVerdict::drop);
  EXPECT_NE(flow->socketFlow(), nullptr);

  // Gives up the test's owning pointer to the resumer. Nothing is left to inspect afterwards, so
  // returning normally is the whole check.
  resumer.reset();
  provider.resumeFlow(flow, NewFlowVerdict::allow);  // nowhere to go, and no crash
}

}  // namespace
}  // namespace velto::platform
