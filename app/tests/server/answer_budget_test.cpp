// The count of the bytes of answers in flight and the turn of the large
// answers that wait for room in it.

#include "server/answer_budget.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kovalin::server {
namespace {

using Share = std::shared_ptr<AnswerBudget::Share>;

/// Records the shares of the starts that have run, by their number.
struct Starts {
  std::vector<int> order;
  std::vector<Share> shares;

  auto start(int n) {
    return [this, n](Share s) {
      order.push_back(n);
      shares.push_back(std::move(s));
    };
  }
};

TEST(AnswerBudget, CountsAnswersUntilTheirSharesGoBack) {
  auto budget = std::make_shared<AnswerBudget>(100, 40);
  Share a = budget->take(30);
  Share b = budget->take(500);  // one already made never waits
  EXPECT_EQ(budget->held(), 530u);
  b.reset();
  EXPECT_EQ(budget->held(), 30u);
  a->settle(10);
  EXPECT_EQ(budget->held(), 10u);
  a.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(AnswerBudget, LargeAnswersBeginWhileTheirGuessFitsAndWaitInTurnOtherwise) {
  auto budget = std::make_shared<AnswerBudget>(100, 40);
  Starts s;
  for (int n = 1; n <= 4; ++n) budget->when_room(s.start(n));
  // 40 + 40 fit under 100; a third would not.
  EXPECT_EQ(s.order, (std::vector<int>{1, 2}));
  EXPECT_EQ(budget->held(), 80u);
  EXPECT_EQ(budget->waiting(), 2u);

  // The first answer is there and smaller than its guess: room for one.
  s.shares[0]->settle(10);
  EXPECT_EQ(s.order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(budget->held(), 90u);

  // An answer larger than the guess makes it the new guess.
  s.shares[1]->settle(70);
  EXPECT_EQ(budget->held(), 120u);
  s.shares[0].reset();
  s.shares[2].reset();
  EXPECT_EQ(budget->held(), 70u);
  // 70 + 70 is over the cap: the fourth still waits.
  EXPECT_EQ(s.order, (std::vector<int>{1, 2, 3}));
  s.shares[1].reset();
  // Nothing counted: it begins even though its guess is what it is.
  EXPECT_EQ(s.order, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(budget->held(), 70u);
  s.shares[3].reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_EQ(budget->waiting(), 0u);
}

TEST(AnswerBudget, TheMemoryIsGivenBackOnceTheLastLargeAnswerHasGone) {
  int drains = 0;
  auto budget = std::make_shared<AnswerBudget>(100, 40, [&drains] { ++drains; });
  // Small answers alone never ask for it: they come and go all the time.
  budget->take(30).reset();
  EXPECT_EQ(drains, 0);

  Starts s;
  for (int n = 1; n <= 3; ++n) budget->when_room(s.start(n));
  Share small = budget->take(5);
  s.shares[0].reset();
  s.shares[1].reset();  // the third begins in their room
  EXPECT_EQ(s.order, (std::vector<int>{1, 2, 3}));
  s.shares[2].reset();
  // A small answer still counted: not yet.
  EXPECT_EQ(drains, 0);
  small.reset();
  EXPECT_EQ(drains, 1);
  budget->take(10).reset();
  EXPECT_EQ(drains, 1);
}

TEST(AnswerBudget, ARequestWhoseClientLeftWhileWaitingIsNeverBegun) {
  auto budget = std::make_shared<AnswerBudget>(100, 100);
  Share first = budget->take(100);
  int begun = 0;
  auto start = [&]() -> Reply {
    ++begun;
    return text_response(200, std::string(60, 'x'));
  };
  Reply gone = when_room(budget, start);
  Reply stays = when_room(budget, start);
  ASSERT_TRUE(gone.later);
  ASSERT_TRUE(stays.later);
  gone.later->abandon();
  EXPECT_EQ(begun, 0);

  std::optional<Response> answer;
  stays.later->on_ready([&](Response r) { answer = std::move(r); });
  first.reset();
  EXPECT_EQ(begun, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), 60u);
  // The answer keeps its bytes counted until it is dropped.
  EXPECT_EQ(budget->held(), 60u);
  answer.reset();
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace kovalin::server
