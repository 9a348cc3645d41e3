#include "server/data_write_texts.hpp"

#include <fmt/format.h>

#include "app_logging.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace ct = zu225_vavivavu::platform::civil_time;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
// The years a calendar date of the program can name; beyond them a label
// would show a wrapped year.
constexpr int64_t kMinYear = -262'143;
constexpr int64_t kMaxYear = 262'142;
// A little beyond those years, so that the day count below cannot wrap.
constexpr int64_t kLimitDays = 96'000'000;

}  // namespace

// Joins the two texts with nothing between, so the prefix must end with its own separator.
Response step_failed(std::string_view prefix, std::string_view error) {
  std::string message(prefix);
  message += error;
  return error_answer(ErrorKind::Internal, message);
}

std::string hole_label(int64_t unix_seconds) {
  int64_t local = 0;
  // Signed overflow is undefined, so a count near the int64_t maximum yields an empty label here.
  if (__builtin_add_overflow(unix_seconds, ct::kJstOffsetSeconds, &local)) return {};
  int64_t days = local / ct::kSecondsPerDay;
  // Division truncates toward zero; a local time of -1 second gives 0, corrected to day -1.
  if (local % ct::kSecondsPerDay < 0) --days;
  if (days < -kLimitDays || days > kLimitDays) return {};
  const ct::DateTime t = ct::jst_from_unix_seconds(unix_seconds);
  if (t.date.year < kMinYear || t.date.year > kMaxYear) return {};
  // Year and seconds are dropped: 0 becomes "01/01 09:00", as would 59.
  return fmt::format("{:02}/{:02} {:02}:{:02}", t.date.month, t.date.day, t.hour, t.minute);
}

void log_import_parsed(int64_t elapsed_ms, uint64_t rows, uint64_t bars) {
  app_logging::logger(kLogTarget)
      ->info("import parse: {}ms rows={} bars={}", elapsed_ms, rows, bars);
}

void log_import_full_merge(std::string_view reason) {
  app_logging::logger(kLogTarget)->info("import: 差分にできないので全件で入れる（{}）", reason);
}

void log_warmup_register_failed(std::string_view error) {
  app_logging::logger(kLogTarget)
      ->warn("計算用データの出所の登録に失敗（起動時の照合で直す）: {}", error);
}

// Both counts are printed as passed, so they must be final before the call.
void log_batch_undone(std::string_view batch_id, uint64_t removed, uint64_t remaining) {
  app_logging::logger(kLogTarget)
      ->info("Batch {} undone: {} bars removed, {} bars remaining", batch_id, removed, remaining);
}

void log_user_data_deleted(uint64_t removed, uint64_t remaining) {
  app_logging::logger(kLogTarget)
      ->info("User data deleted: {} bars removed, {} bars remaining", removed, remaining);
}

}  // namespace kovalin::server
