#include "auto_import.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "local_state.hpp"

namespace kovalin::auto_import {

using zu225_vavivavu::platform::result::fail;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
using zu225_vavivavu::models::market_data::OhlcBar;

namespace {

constexpr std::string_view kPrefix = "auto_import.zi225.";
/// The longest hold a replay may ask for.
constexpr int64_t kMaxHoldSeconds = 120;

std::string key(std::string_view member) {
  return std::string(kPrefix) + std::string(member);
}

int64_t now_unix_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string text_setting(local_db::Connection& conn, std::string_view member) {
  auto value = local_db::get_setting(conn, key(member));
  if (!value || !*value) return {};
  return std::move(**value);
}

bool is_true(std::string_view v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::string_view bool_text(bool b) {
  return b ? "1" : "0";
}

/// 1 to `max` digits at `s[pos]`, advancing `pos`.
std::optional<uint32_t> number(std::string_view s, size_t& pos, size_t min, size_t max) {
  uint32_t v = 0;
  size_t n = 0;
  while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint32_t>(s[pos++] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return v;
}

/// "%Y-%m-%dT%H:%M:%S" as written by the passes (fields of one or two
/// digits are taken as well).
std::optional<DateTime> parse_local_time(std::string_view s) {
  size_t pos = 0;
  const auto expect = [&](char c) { return pos < s.size() && s[pos++] == c; };
  const auto year = number(s, pos, 4, 4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = number(s, pos, 1, 2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = number(s, pos, 1, 2);
  if (!day || !expect('T')) return std::nullopt;
  const auto hour = number(s, pos, 1, 2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = number(s, pos, 1, 2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = number(s, pos, 1, 2);
  if (!second || pos != s.size()) return std::nullopt;
  const auto date = ct::make_date(static_cast<int32_t>(*year), *month, *day);
  if (!date || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return DateTime{*date, *hour, *minute, *second};
}

}  // namespace

bool flag(local_db::Connection& conn, std::string_view key, bool fallback) {
  auto value = local_db::get_setting(conn, key);
  if (!value || !*value) return fallback;
  return is_true(**value);
}

AutoImportSettings load_settings(local_db::Connection& conn) {
  AutoImportSettings s;
  s.time1 = text_setting(conn, "time1");
  s.time2 = text_setting(conn, "time2");
  s.enabled = flag(conn, key("enabled"), false);
  s.dir = text_setting(conn, "dir");
  s.name_prefix = text_setting(conn, "name_prefix");
  s.on_startup = flag(conn, key("on_startup"), true);
  s.time1_enabled = flag(conn, key("time1_enabled"), !s.time1.empty());
  s.time2_enabled = flag(conn, key("time2_enabled"), !s.time2.empty());
  return s;
}

Result<void> save_settings(local_db::Connection& conn, const AutoImportSettings& s) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"enabled", bool_text(s.enabled)},
      {"dir", s.dir},
      {"name_prefix", s.name_prefix},
      {"on_startup", bool_text(s.on_startup)},
      {"time1", s.time1},
      {"time2", s.time2},
      {"time1_enabled", bool_text(s.time1_enabled)},
      {"time2_enabled", bool_text(s.time2_enabled)},
  };
  for (const auto& [member, value] : rows) {
    if (auto done = local_db::set_setting(conn, key(member), value); !done) {
      return fail(std::move(done.error()));
    }
  }
  return {};
}

std::optional<DateTime> last_run_at(local_db::Connection& conn) {
  auto value = local_db::get_setting(conn, kLastRunAtKey);
  if (!value || !*value) return std::nullopt;
  return parse_local_time(**value);
}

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

namespace {

constexpr int64_t kOffset = ct::kJstOffsetSeconds;
/// The learning window: 365 days up to the newest official bar.
constexpr int64_t kLearningSeconds = 31'536'000;
constexpr size_t kTailBars = 5;
constexpr size_t kStepBars = 100'000;

int64_t bar_time(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

uint32_t minute_of_day(int64_t t) {
  int64_t r = t;
  if (__builtin_add_overflow(t, kOffset, &r)) r = std::numeric_limits<int64_t>::max();
  r %= ct::kSecondsPerDay;
  if (r < 0) r += ct::kSecondsPerDay;
  return static_cast<uint32_t>(r / 60);
}

/// The newest official bar time, from the cache or, when that is empty,
/// from local.db; nothing when there is none.
std::optional<int64_t> newest_official(const local_state::LocalAppState& state) {
  std::atomic<int64_t>& cached = state.auto_import->official_last_ts;
  const int64_t value = cached.load();
  if (value == -1) return std::nullopt;
  if (value != 0) return value;
  std::optional<int64_t> found;
  {
    local_state::DbLock lock(*state.db);
    // A connection an earlier holder left half-used is not asked.
    if (!lock.failed()) {
      if (auto answer = local_db::last_official_ts(lock.conn()); answer) found = *answer;
    }
  }
  cached.store(found.value_or(-1));
  return found;
}

}  // namespace

MemTail read_mem_tail(const local_state::LocalAppState& state) {
  std::shared_ptr<const local_state::Bars1mCache> cache;
  {
    std::shared_lock lock(state.bars_1m->lock);
    cache = state.bars_1m->value;
  }
  std::span<const OhlcBar> bars;
  if (cache) bars = cache->bars;

  std::shared_ptr<const local_state::SessionList> sessions;
  {
    std::shared_lock lock(state.sessions->lock);
    sessions = state.sessions->value;
  }
  std::vector<uint32_t> end_minutes;
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  if (sessions) {
    end_minutes.reserve(sessions->size());
    starts.reserve(sessions->size());
    ends.reserve(sessions->size());
    for (const auto& row : *sessions) {
      ends.push_back(ct::to_unix_seconds(row.end_datetime));
      starts.push_back(ct::to_unix_seconds(row.start_datetime));
      end_minutes.push_back(minute_of_day(ends.back()));
    }
  }

  const std::optional<int64_t> official = newest_official(state);

  std::vector<std::pair<int64_t, int64_t>> break_pairs;
  for (size_t i = 1; i < starts.size(); ++i) {
    if (official && starts[i] > *official) continue;
    break_pairs.emplace_back(ends[i - 1], starts[i]);
  }

  std::vector<int64_t> learning;
  if (official) {
    const int64_t o = *official;
    const int64_t from = o < std::numeric_limits<int64_t>::min() + kLearningSeconds
                             ? std::numeric_limits<int64_t>::min()
                             : o - kLearningSeconds;
    const auto first = std::partition_point(bars.begin(), bars.end(),
                                            [&](const OhlcBar& b) { return bar_time(b) < from; });
    const auto last =
        std::partition_point(first, bars.end(), [&](const OhlcBar& b) { return bar_time(b) <= o; });
    learning.reserve(static_cast<size_t>(last - first));
    for (auto it = first; it != last; ++it) learning.push_back(bar_time(*it));
  }

  MemTail out;
  out.shape.breaks = rules::session_breaks_from_history(break_pairs, kOffset, 2);
  out.shape = rules::NormalShape::learn_gaps(std::move(out.shape), learning, kOffset, 2);
  const size_t keep = std::min(bars.size(), kTailBars);
  out.tail.assign(bars.end() - static_cast<std::ptrdiff_t>(keep), bars.end());
  if (!bars.empty()) out.last_ts = bar_time(bars.back());
  out.close_minutes = rules::close_minutes_from_session_ends(end_minutes, 3);
  out.step_sen = rules::price_step_sen(bars.last(std::min(bars.size(), kStepBars)));
  return out;
}

}  // namespace kovalin::auto_import
