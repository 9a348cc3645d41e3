#include "trade_journal_api.hpp"

#include <gtest/gtest.h>

#include "local_state_fixture.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::trade_journal_api {
namespace {

namespace json = zu225_vavivavu::platform::json;

TEST(AttachJournalEntries, RefusesWithoutAJournalAndSaysVerificationIsNotAvailable) {
  zu225_vavivavu::testing::TempDir dir;
  const auto state = local_state::testing::make_state(dir.path());
  BacktestRequest request;
  request.entry_signal = 17;

  auto attached = attach_journal_entries(state, request);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().status, 400);
  EXPECT_EQ(json::to_text(attached.error().body), R"({"error":"売買記録が選択されていません"})");

  request.journal_id = 3;
  const BacktestRequest before = request;
  attached = attach_journal_entries(state, request);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().status, 501);
  EXPECT_EQ(json::to_text(attached.error().body),
            R"({"error":"売買記録での検証はこのバージョンではまだ使えません。"})");
  EXPECT_EQ(request, before);
  EXPECT_EQ(request.journal_entries, nullptr);
}

}  // namespace
}  // namespace kovalin::trade_journal_api
