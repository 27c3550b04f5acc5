/*
 * Exercises a ledger that groups held flows under prompts. Admitting a flow opens a prompt, joins
 * the open one with the same key, or is refused at a bound. A prompt id from an admission is then
 * used to look the prompt up or to resolve it, which hands its flows back and frees the key and
 * the room they took; draining does that for every prompt at once. Each test builds its own
 * ledger, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "flowsieve/prompting/FlowLedger.h"

namespace velto::flowsieve {
namespace {

using Flow = std::shared_ptr<int>;
using Ledger = FlowLedger<Flow>;
using Kind = Ledger::Admission::Kind;

// Shared pointers compare by address, so each call yields a distinct flow whatever number it
// holds.
Flow flow(int n) { return std::make_shared<int>(n); }

TEST(FlowLedgerTest, FlowsOfOneKeyShareAPromptAndComeBackInAdmissionOrder) {
  Ledger ledger;
  auto a = flow(1), b = flow(2), c = flow(3);
  auto first = ledger.admit("app", "k", a);
  ASSERT_EQ(first.kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("app", "k", b), (Ledger::Admission{Kind::coalesced, first.promptID}));
  EXPECT_EQ(ledger.admit("app", "k", c), (Ledger::Admission{Kind::coalesced, first.promptID}));

  auto closed = ledger.resolve(first.promptID);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->flows, (std::vector<Flow>{a, b, c}));
  EXPECT_EQ(ledger.promptCountForTesting(), 0u);
  EXPECT_EQ(ledger.keyCountForTesting(), 0u);

  // The key is free once its prompt closes, but the new prompt gets a new id, so a late answer to
  // the old id cannot reach it.
  auto next = ledger.admit("app", "k", flow(4));
  EXPECT_EQ(next.kind, Kind::newPrompt);
  EXPECT_NE(next.promptID, first.promptID);
}

TEST(FlowLedgerTest, KeysAreExactTextAndPromptsAreIndependent) {
  Ledger ledger;
  // The \x01 escape ends at the first character that is not a hex digit. Text after it must not
  // start with 0-9 or a-f, or the compiler would read it as part of the escape.
  auto lower = ledger.admit("app", "app\x01key", flow(1));
  auto upper = ledger.admit("app", "App\x01key", flow(2));
  ASSERT_EQ(upper.kind, Kind::newPrompt);
  EXPECT_NE(lower.promptID, upper.promptID);

  ASSERT_TRUE(ledger.resolve(lower.promptID));
  EXPECT_EQ(ledger.admit("app", "App\x01key", flow(3)).kind, Kind::coalesced);
  EXPECT_EQ(ledger.promptCountForTesting(), 1u);
}

TEST(FlowLedgerTest, ResolvingAnUnknownOrClosedPromptChangesNothing) {
  Ledger ledger;
  auto open = ledger.admit("app", "k", flow(1));
  EXPECT_EQ(ledger.resolve(platform::Uuid::random()), std::nullopt);
  ASSERT_TRUE(ledger.resolve(open.promptID));
  // The flows were handed out by the first resolve, so a second one has nothing to return and no
  // flow can be decided twice.
  EXPECT_EQ(ledger.resolve(open.promptID), std::nullopt);
  EXPECT_TRUE(ledger.isEmpty());
}

TEST(FlowLedgerTest, DrainAllKeepsEachPromptsFlowsTogetherAndEmptiesTheLedger) {
  Ledger ledger;
  EXPECT_TRUE(ledger.drainAll().empty());
  auto a1 = flow(1), b1 = flow(2), a2 = flow(3);
  ledger.admit("app", "a", a1);
  ledger.admit("app", "b", b1);
  ledger.admit("app", "a", a2);

  auto drained = ledger.drainAll();
  ASSERT_EQ(drained.size(), 3u);
  // The order between prompts is left open, so the test looks for a1 and expects a2 right behind
  // it, although b1 was admitted between them.
  auto at = std::find(drained.begin(), drained.end(), a1);
  ASSERT_NE(at, drained.end());
  ASSERT_NE(at + 1, drained.end());
  EXPECT_EQ(*(at + 1), a2);
  EXPECT_EQ(ledger.keyCountForTesting(), 0u);
  EXPECT_EQ(ledger.admit("app", "a", flow(4)).kind, Kind::newPrompt);
}

TEST(FlowLedgerTest, APromptKeepsItsDetailsAndIsListedUnderItsGroupUntilItCloses) {
  FlowLedger<Flow, std::string> ledger;
  auto one = ledger.admit("app", "app\x01one", flow(1));
  auto two = ledger.admit("app", "app\x01two", flow(2));
  auto other = ledger.admit("other", "other\x01one", flow(3));
  ASSERT_NE(ledger.find(one.promptID), nullptr);
  EXPECT_EQ(ledger.find(one.promptID)->details, "");
  ledger.find(one.promptID)->details = "asked";
  EXPECT_EQ(ledger.admit("app", "app\x01one", flow(4)).promptID, one.promptID);

  auto ofApp = ledger.prompts("app");
  // Both sides are sorted because the listing promises no order.
  std::sort(ofApp.begin(), ofApp.end());
  auto expected = std::vector{one.promptID, two.promptID};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ofApp, expected);
  EXPECT_EQ(ledger.prompts("other"), std::vector{other.promptID});
  EXPECT_TRUE(ledger.prompts("nobody").empty());

  auto closed = ledger.resolve(one.promptID);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->details, "asked");
  EXPECT_EQ(closed->group, "app");
  EXPECT_EQ(closed->key, "app\x01one");
  EXPECT_EQ(closed->flows.size(), 2u);
  EXPECT_EQ(ledger.find(one.promptID), nullptr);
  EXPECT_EQ(ledger.prompts("app"), std::vector{two.promptID});
  ASSERT_TRUE(ledger.resolve(two.promptID));
  EXPECT_TRUE(ledger.prompts("app").empty());
}

TEST(FlowLedgerTest, FlowsPastTheGroupOrTotalBoundAreRefusedUntilAPromptCloses) {
  // Two flows of a and one of b bring a to 2 of 2 and the ledger to 3 of 3.
  Ledger ledger({.perGroup = 2, .total = 3});
  auto a = ledger.admit("a", "a\x01one", flow(1));
  ASSERT_EQ(a.kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("a", "a\x01one", flow(2)).kind, Kind::coalesced);
  ASSERT_EQ(ledger.admit("b", "b\x01one", flow(3)).kind, Kind::newPrompt);
  EXPECT_EQ(ledger.heldCount(), 3u);
  EXPECT_EQ(ledger.heldCount("a"), 2u);

  struct Case {
    const char* group;
    const char* key;
    Kind refusal;
  };
  // Both bounds are reached for a, and the group's is the one reported. Groups c (0 of 2) and b (1
  // of 2) have room of their own, so the total refuses them.
  const Case cases[] = {
      {"a", "a\x01one", Kind::groupFull},  // joining a prompt holds one more flow too
      {"a", "a\x01two", Kind::groupFull},
      {"c", "c\x01one", Kind::ledgerFull},
      {"b", "b\x01one", Kind::ledgerFull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.group) + " " + c.key);
    auto refused = ledger.admit(c.group, c.key, flow(9));
    EXPECT_EQ(refused, (Ledger::Admission{c.refusal, {}}));
    EXPECT_TRUE(refused.refused());
  }
  EXPECT_EQ(ledger.promptCountForTesting(), 2u);
  EXPECT_EQ(ledger.heldCount(), 3u);
  EXPECT_EQ(ledger.heldCount("c"), 0u);

  // Closing a's prompt frees both of its flows, for any group.
  ASSERT_EQ(ledger.resolve(a.promptID)->flows.size(), 2u);
  EXPECT_EQ(ledger.heldCount("a"), 0u);
  // Only b's flow is still held here. The flows of c and a bring the total back to 3, so a's next
  // one meets the total while a itself holds 1 of 2.
  EXPECT_EQ(ledger.admit("c", "c\x01one", flow(4)).kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("a", "a\x01two", flow(5)).kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("a", "a\x01three", flow(6)).kind, Kind::ledgerFull);

  EXPECT_EQ(ledger.drainAll().size(), 3u);
  EXPECT_EQ(ledger.heldCount(), 0u);
  EXPECT_EQ(ledger.heldCount("b"), 0u);
  // Two flows fit again under the bound of 2, which shows that draining reset the group's count as
  // well as the prompts.
  EXPECT_EQ(ledger.admit("a", "a\x01one", flow(7)).kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("a", "a\x01one", flow(8)).kind, Kind::coalesced);
}

}  // namespace
}  // namespace velto::flowsieve
