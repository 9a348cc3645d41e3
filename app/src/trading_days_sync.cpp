/*
 * Rebuilds the stored trading-day table when the sessions or the calendar it came from have
 * changed, and logs what looks odd in the data. Sessions are turned into a byte stream independent
 * of their order, hashed together with the calendar, and compared with the hash stored beside the
 * rows. On a match the sync stops there; otherwise the days are derived, their anomalies logged
 * and the table replaced under the new hash. The status query makes the same comparison without
 * writing, and the divergence scan works on bars alone, without the database.
 */
#include "trading_days_sync.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_logging.hpp"
#include "local_db/trading_days.hpp"
#include "platform/sha256.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::trading_days_sync {

namespace {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace td = zu225_vavivavu::models::trading_days;
namespace tv_rules = zu225_vavivavu::engine::tv_rules;
using zu225_vavivavu::platform::result::fail;

// These caps limit only the entries spelled out in a log line; the count printed beside them stays
// the full number.
constexpr size_t kWarningSample = 5;
constexpr size_t kStatusSample = 10;

std::shared_ptr<spdlog::logger> logger() {
  return app_logging::logger("kovalin::trading_days_sync");
}

std::string utc_text(const civil_time::DateTime& t) {
  return civil_time::format_rfc3339(civil_time::to_unix_seconds(t), 0);
}

/// A count of entries and the first few of them.
struct Sample {
  // Grows with every add, also past the cap, so 7 entries under a cap of 5 give count 7 and five
  // texts.
  size_t count = 0;
  std::vector<std::string> first;

  explicit Sample(size_t cap = kWarningSample) : cap_(cap) {}

  // Takes a callable instead of a finished text, so that entries beyond the cap cost no
  // formatting.
  template <class Make>
  void add(Make&& make) {
    if (count++ < cap_) first.push_back(make());
  }
  std::string joined() const {
    std::string out;
    for (size_t i = 0; i < first.size(); ++i) {
      if (i > 0) out += ", ";
      out += first[i];
    }
    return out;
  }

 private:
  size_t cap_;
};

// Sorts the warnings by kind first, so that each kind gives at most one log line however many days
// it touches.
void log_warnings(const std::vector<td::TradingDayWarning>& warnings) {
  Sample conflicts, orphans, duplicates, ambiguous, delayed;
  for (const auto& warning : warnings) {
    std::visit(
        [&](const auto& w) {
          using W = std::decay_t<decltype(w)>;
          if constexpr (std::is_same_v<W, td::CalendarConflict>) {
            conflicts.add([&] { return civil_time::format_date(w.date) + "(" + w.message + ")"; });
          } else if constexpr (std::is_same_v<W, td::OrphanNight>) {
            orphans.add([&] { return utc_text(w.start); });
          } else if constexpr (std::is_same_v<W, td::DuplicateDaySession>) {
            duplicates.add([&] { return civil_time::format_date(w.date); });
          } else if constexpr (std::is_same_v<W, td::AmbiguousSessionStartHour>) {
            ambiguous.add([&] { return utc_text(w.start); });
          } else {
            // The last branch takes whatever is left; the assertion turns a new warning kind into
            // a compile error instead of letting it be logged as a delayed open.
            static_assert(std::is_same_v<W, td::DelayedDayOpen>);
            delayed.add([&] { return civil_time::format_date(w.date) + "→" + utc_text(w.start); });
          }
        },
        warning);
  }
  const auto log = logger();
  if (conflicts.count > 0) {
    log->warn("trading_days: 休場判定と実データの矛盾 {} 件: {}", conflicts.count,
              conflicts.joined());
  }
  if (orphans.count > 0) {
    log->warn("trading_days: どの取引日にも付かなかったナイト {} 件: {}", orphans.count,
              orphans.joined());
  }
  if (duplicates.count > 0) {
    log->warn("trading_days: 同じ日に日中セッションが複数 {} 件: {}", duplicates.count,
              duplicates.joined());
  }
  if (ambiguous.count > 0) {
    log->warn("trading_days: 7 時台に始まるセッション {} 件（生成器で day/night が割れる）: {}",
              ambiguous.count, ambiguous.joined());
  }
  // Logged as info, unlike the four kinds above, which are warnings.
  if (delayed.count > 0) {
    log->info("trading_days: 日中の開始が 08:45 でない日 {} 件: {}", delayed.count,
              delayed.joined());
  }
}

}  // namespace

std::optional<std::string_view> SyncState::reason() const {
  // The row count is tested first, so an empty table is reported as not built rather than stale.
  if (row_count <= 0) return kReasonNotBuilt;
  // Rows of several hashes leave stored_hash empty, which falls through to stale.
  if (stored_hash && *stored_hash == current_hash) return std::nullopt;
  return kReasonStale;
}

TradingDayCalendar calendar() {
  return TradingDayCalendar::from(tv_rules::build_holiday_calendar());
}

std::string session_stream(std::span<const SessionBoundaryRow> sessions) {
  // Runs on every cache lookup: the lines are written once into one buffer
  // and only their places are sorted.
  std::string bytes;
  bytes.reserve(sessions.size() * 48);
  // Offsets rather than views, because bytes may move its storage while it is still growing.
  std::vector<std::pair<size_t, size_t>> places;  // offset, length without the line feed
  places.reserve(sessions.size());
  // Room for the longest line after the type: a separator and up to 20 characters for each 64-bit
  // time, a separator and kMaxTextLength for each price, and two bytes to spare.
  char buf[2 * 21 + 2 * decimal::kMaxTextLength + 4];
  for (const SessionBoundaryRow& s : sessions) {
    char* out = buf;
    const auto put_seconds = [&](const civil_time::DateTime& t) {
      *out++ = '|';
      out = std::to_chars(out, buf + sizeof buf, civil_time::to_unix_seconds(t)).ptr;
    };
    const auto put_price = [&](const decimal::Decimal& d) {
      *out++ = '|';
      out += decimal::write_text(d, out, static_cast<size_t>(buf + sizeof buf - out));
    };
    put_seconds(s.start_datetime);
    put_seconds(s.end_datetime);
    put_price(s.open_price);
    put_price(s.close_price);
    const size_t offset = bytes.size();
    // The type goes straight into bytes because its length has no bound here, while buf is sized
    // for the numbers only.
    bytes += s.session_type;
    bytes.append(buf, out);
    // Lines lie back to back in bytes: a first line of 50 bytes is (0, 50) and the next one starts
    // at 50.
    places.emplace_back(offset, bytes.size() - offset);
  }
  // Taken after the last append, so no reallocation can leave the view dangling.
  const std::string_view all(bytes);
  const auto line = [&](const std::pair<size_t, size_t>& p) {
    return all.substr(p.first, p.second);
  };
  // string_view compares its characters as unsigned bytes.
  const auto before = [&](const auto& a, const auto& b) { return line(a) < line(b); };
  // Sessions usually come in time order, day and night interleaved: grouped
  // by type they are mostly sorted already, which a check in one pass finds.
  // Whatever the input, the full sort runs when that check fails.
  std::vector<std::pair<std::string_view, std::vector<std::pair<size_t, size_t>>>> groups;
  for (size_t i = 0; i < places.size(); ++i) {
    // places[i] still belongs to sessions[i] here; the regrouping below ends that pairing.
    const std::string_view type(sessions[i].session_type);
    auto group =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == type; });
    if (group == groups.end()) {
      // A fifth type leaves the groups incomplete; the size check below then keeps places in input
      // order for the full sort.
      if (groups.size() == 4) break;  // not the usual shape
      group = groups.emplace(groups.end(), type, std::vector<std::pair<size_t, size_t>>{});
      group->second.reserve(places.size());
    }
    group->second.push_back(places[i]);
  }
  std::sort(groups.begin(), groups.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t grouped = 0;
  for (const auto& g : groups) grouped += g.second.size();
  if (grouped == places.size()) {
    places.clear();
    for (const auto& g : groups) places.insert(places.end(), g.second.begin(), g.second.end());
  }
  // Grouping is only a guess at byte order. Times compare as text, so 1000000000 sorts before
  // 999999999 although it is later, and a type that is a prefix of another can sort after it
  // because of the "|". Identical lines are all kept, and their mutual order cannot change the
  // stream.
  if (!std::is_sorted(places.begin(), places.end(), before)) {
    std::sort(places.begin(), places.end(), before);
  }
  std::string stream;
  stream.reserve(bytes.size() + places.size());
  for (const auto& p : places) {
    stream += line(p);
    stream += '\n';
  }
  return stream;
}

std::string source_hash(std::span<const SessionBoundaryRow> sessions,
                        const TradingDayCalendar& calendar) {
  platform::sha256::Hasher hasher;
  // With version 1 the hashed bytes begin with "v1" and a line feed. Any change to this sequence
  // alters every hash, so it must go with a raised kHashLayoutVersion.
  hasher.update("v" + std::to_string(kHashLayoutVersion) + "\n");
  hasher.update(calendar.digest());
  hasher.update("\n");
  hasher.update(session_stream(sessions));
  return hasher.hex_digest();
}

Result<SyncState> sync_state(local_db::Connection& conn,
                             std::span<const SessionBoundaryRow> sessions) {
  auto stored = local_db::trading_days_state(conn);
  if (!stored) return fail(std::move(stored.error()));
  return SyncState{source_hash(sessions, calendar()), std::move(stored->source_hash),
                   stored->row_count};
}

Result<void> sync_trading_days(local_db::Connection& conn,
                               std::span<const SessionBoundaryRow> sessions) {
  // One calendar serves both the hash and the derivation, so the stored hash describes exactly
  // what the rows were derived from.
  const TradingDayCalendar cal = calendar();
  const std::string hash = source_hash(sessions, cal);
  auto stored = local_db::trading_days_state(conn);
  if (!stored) return fail(std::move(stored.error()));
  const auto log = logger();
  // An empty table never counts as current, so it is derived again on each call. A missing stored
  // hash compares unequal and also leads to a rebuild.
  if (stored->row_count > 0 && stored->source_hash == hash) {
    log->debug("trading_days: 最新のため再計算しない (rows={}, hash={}…)", stored->row_count,
               hash.substr(0, 8));
    return {};
  }

  const td::TradingDaysOutcome outcome = td::derive_trading_days(sessions, cal);
  // Logged before the write, so the anomalies are on record even when the write fails; a call that
  // finds the table current does not repeat them.
  log_warnings(outcome.warnings);

  size_t trading = 0;
  Sample gaps(kStatusSample), unknown(kStatusSample);
  for (const td::TradingDay& row : outcome.rows) {
    switch (row.status) {
      case td::TradingDayStatus::Trading:
        ++trading;
        break;
      case td::TradingDayStatus::DataGap:
        gaps.add([&] { return civil_time::format_date(row.date); });
        break;
      case td::TradingDayStatus::Unknown:
        unknown.add([&] { return civil_time::format_date(row.date); });
        break;
      // Holidays are written to the table but not counted, so the three totals in the closing line
      // can add up to less than the rows written.
      case td::TradingDayStatus::Holiday:
        break;
    }
  }
  if (gaps.count > 0) {
    log->warn("trading_days: 取引日のはずなのにデータが無い日 {} 件: {}", gaps.count,
              gaps.joined());
  }
  if (unknown.count > 0) {
    log->warn("trading_days: 休場か欠損か決められない日 {} 件（カレンダーの範囲外）: {}",
              unknown.count, unknown.joined());
  }
  if (sessions.empty()) log->warn("trading_days: session_boundaries が空。表も空にする");

  // The hash is handed over together with the rows, which is what lets the next call recognise an
  // unchanged input.
  auto written = local_db::replace_trading_days(conn, outcome.rows, hash);
  if (!written) return fail(std::move(written.error()));
  log->info(
      "trading_days: {} 行を作成 (trading={}, data_gap={}, unknown={}, sessions={}, warnings={})",
      *written, trading, gaps.count, unknown.count, sessions.size(), outcome.warnings.size());
  return {};
}

void log_session_divergence(std::span<const OhlcBar> bars, size_t scan_from) {
  // The start is clamped because subspan() with an offset past the end is undefined; a scan_from
  // beyond the bars simply scans nothing.
  const auto findings =
      td::scan_session_divergence(bars.subspan(std::min(scan_from, bars.size())));
  const auto log = logger();
  // Written even with no findings. The bar count covers all bars held, while the findings come
  // only from scan_from on.
  log->info("trading_days: 生成器の差を走査 (1分足 {} 本 / 該当 {} 件)", bars.size(),
            findings.size());
  Sample gaps, ambiguous;
  for (const auto& finding : findings) {
    if (const auto* gap = std::get_if<td::ExactThirtyMinuteGap>(&finding)) {
      gaps.add([&] { return utc_text(gap->before) + "→" + utc_text(gap->after); });
    } else if (const auto* start = std::get_if<td::AmbiguousStartHour>(&finding)) {
      ambiguous.add([&] { return utc_text(start->time); });
    }
  }
  if (gaps.count > 0) {
    log->warn(
        "trading_days: ちょうど 30 分のギャップ {} 件（生成器でセッションの切れ方が割れる）: {}",
        gaps.count, gaps.joined());
  }
  if (ambiguous.count > 0) {
    log->warn("trading_days: 7 時台に始まるセッション {} 件（生成器で day/night が割れる）: {}",
              ambiguous.count, ambiguous.joined());
  }
}

}  // namespace kovalin::trading_days_sync
