#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "flowsieve/prompting/FlowLedger.h"

namespace velto::flowsieve {
namespace {

using Flow = std::shared_ptr<int>;
using Ledger = FlowLedger<Flow>;
using Kind = Ledger::Admission::Kind;

Flow flow(int n) { return std::make_shared<int>(n); }

TEST(FlowLedgerTest, FlowsOfOneKeyShareAPromptAndComeBackInAdmissionOrder) {
  Ledger ledger;
  auto a = flow(1), b = flow(2), c = flow(3);
  auto first = ledger.admit("k", a);
  ASSERT_EQ(first.kind, Kind::newPrompt);
  EXPECT_EQ(ledger.admit("k", b), (Ledger::Admission{Kind::coalesced, first.promptID}));
  EXPECT_EQ(ledger.admit("k", c), (Ledger::Admission{Kind::coalesced, first.promptID}));

  EXPECT_EQ(ledger.resolve(first.promptID), (std::vector<Flow>{a, b, c}));
  EXPECT_EQ(ledger.promptCountForTesting(), 0u);
  EXPECT_EQ(ledger.keyCountForTesting(), 0u);

  auto next = ledger.admit("k", flow(4));
  EXPECT_EQ(next.kind, Kind::newPrompt);
  EXPECT_NE(next.promptID, first.promptID);
}

TEST(FlowLedgerTest, KeysAreExactTextAndPromptsAreIndependent) {
  Ledger ledger;
  auto lower = ledger.admit("app\x01key", flow(1));
  auto upper = ledger.admit("App\x01key", flow(2));
  ASSERT_EQ(upper.kind, Kind::newPrompt);
  EXPECT_NE(lower.promptID, upper.promptID);

  ASSERT_TRUE(ledger.resolve(lower.promptID));
  EXPECT_EQ(ledger.admit("App\x01key", flow(3)).kind, Kind::coalesced);
  EXPECT_EQ(ledger.promptCountForTesting(), 1u);
}

TEST(FlowLedgerTest, ResolvingAnUnknownOrClosedPromptChangesNothing) {
  Ledger ledger;
  auto open = ledger.admit("k", flow(1));
  EXPECT_EQ(ledger.resolve(platform::Uuid::random()), std::nullopt);
  ASSERT_TRUE(ledger.resolve(open.promptID));
  EXPECT_EQ(ledger.resolve(open.promptID), std::nullopt);
  EXPECT_TRUE(ledger.isEmpty());
}

TEST(FlowLedgerTest, DrainAllKeepsEachPromptsFlowsTogetherAndEmptiesTheLedger) {
  Ledger ledger;
  EXPECT_TRUE(ledger.drainAll().empty());
  auto a1 = flow(1), b1 = flow(2), a2 = flow(3);
  ledger.admit("a", a1);
  ledger.admit("b", b1);
  ledger.admit("a", a2);

  auto drained = ledger.drainAll();
  ASSERT_EQ(drained.size(), 3u);
  auto at = std::find(drained.begin(), drained.end(), a1);
  ASSERT_NE(at, drained.end());
  ASSERT_NE(at + 1, drained.end());
  EXPECT_EQ(*(at + 1), a2);
  EXPECT_EQ(ledger.keyCountForTesting(), 0u);
  EXPECT_EQ(ledger.admit("a", flow(4)).kind, Kind::newPrompt);
}

}  // namespace
}  // namespace velto::flowsieve
