/*
 * Pins the wording that data writes answer with and log: a Japan-time minute label, the JSON body
 * of a failed step, and log lines. The helpers are called directly, without server state or a
 * database. Their whole output is compared, so one changed character or an extra log line fails.
 */
#include "server/data_write_texts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "../log_capture.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {
namespace {

namespace ct = zu225_vavivavu::platform::civil_time;

int64_t jst(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return ct::unix_seconds_from_jst({ct::Date{y, mo, d}, h, mi, 0});
}

TEST(HoleLabel, JapanMonthDayAndMinute) {
  struct Case {
    int64_t ts;
    std::string want;
  };
  // Seconds are cut off, not rounded: 23:59:59 gives 23:59, and -1 is 08:59:59 in Japan, so 08:59.
  // The extremes must give an empty label; max - 32'400 still fits in int64_t after the nine hours
  // are added, so an overflow check alone would not satisfy that row.
  const Case cases[] = {
      {jst(2024, 11, 7, 9, 5), "11/07 09:05"},
      // 15:00 UTC is the next day in Japan.
      {ct::to_unix_seconds({ct::Date{2024, 12, 31}, 15, 0, 0}), "01/01 00:00"},
      {jst(2024, 2, 29, 23, 59) + 59, "02/29 23:59"},
      {0, "01/01 09:00"},
      {-1, "01/01 08:59"},
      {std::numeric_limits<int64_t>::max(), ""},
      {std::numeric_limits<int64_t>::max() - 32'400, ""},
      {std::numeric_limits<int64_t>::min(), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(hole_label(c.ts), c.want) << c.ts;
}

TEST(StepFailed, PrefixAndTheErrorsOwnText) {
  const Response r = step_failed(kBatchDeleteError, "disk I/O error");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"バッチ削除エラー: disk I/O error"})");
}

TEST(DataWriteLog, LinesOfTheServerTarget) {
  kovalin::testing::LogCapture log;
  log_import_parsed(12, 1'200, 1'198);
  log_import_full_merge("足が空");
  log_warmup_register_failed("locked");
  log_batch_undone("user_1", 3, 997);
  log_user_data_deleted(4, 996);
  EXPECT_EQ(
      log.text(),
      "info kovalin::server: import parse: 12ms rows=1200 bars=1198\n"
      "info kovalin::server: import: 差分にできないので全件で入れる（足が空）\n"
      "warning kovalin::server: 計算用データの出所の登録に失敗（起動時の照合で直す）: locked\n"
      "info kovalin::server: Batch user_1 undone: 3 bars removed, 997 bars remaining\n"
      "info kovalin::server: User data deleted: 4 bars removed, 996 bars remaining\n");
}

}  // namespace
}  // namespace kovalin::server
