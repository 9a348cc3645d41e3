#include "auto_import/shared.hpp"

#include <algorithm>
#include <chrono>

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::auto_import {

namespace ct = zu225_vavivavu::platform::civil_time;

namespace {

/// The longest hold a replay may ask for.
constexpr int64_t kMaxHoldSeconds = 120;

int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

AutoImportShared::AutoImportShared()
    : AutoImportShared(ct::jst_from_unix_seconds(now_unix_seconds())) {}

AutoImportShared::AutoImportShared(const DateTime& started) : started_at(started) {}

std::string_view AutoImportShared::busy_reason() const {
  if (busy_requests.load() != 0) return "検証・条件検索などの要求が走っている最中";
  const int64_t until = hold_until.load();
  if (until <= 0) return "もう空いています（ちょうど終わったところ）";
  // The hold may have lapsed between the caller's test and this line.
  if (now_unix_seconds() < until) return "再生中";
  return "もう空いています（ちょうど終わったところ）";
}

void AutoImportShared::hold_replay(int64_t seconds) {
  if (seconds < 1) {
    hold_until.store(0);
    return;
  }
  hold_until.store(now_unix_seconds() + std::min(seconds, kMaxHoldSeconds));
}

}  // namespace kovalin::auto_import

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<kovalin::auto_import::GapAsk>;
template struct Compiled<kovalin::auto_import::FileOutcome>;
template struct Compiled<kovalin::auto_import::RunSummary>;

}  // namespace zu225_vavivavu::platform::json
