/*
 * Cuts a series of 1-minute bars into trading sessions at every long enough gap and keeps the
 * resulting rows in a JSON file. Bars pass one at a time through SessionBuilder, which holds the
 * open session's first bar and a few values of the latest one; the bar after a gap closes the row
 * before it, and finish() closes the last. Rows carry times in UTC and prices as decimals, while
 * the file carries text, so saving and loading convert in opposite directions.
 */
#include "data_loader/sessions.hpp"

#include <string>

#include "app_logging.hpp"
#include "data_loader/text_files.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::data_loader {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::platform::result::fail;

namespace {

// One object of the file as written: every member a JSON string.
struct SessionJson {
  std::string symbol;
  std::string session_type;
  std::string start_datetime;
  std::string end_datetime;
  std::string open_price;
  std::string close_price;
};

}  // namespace

}  // namespace kovalin::data_loader

// Stands between two blocks of the loader's namespace because a specialisation must be declared in
// a namespace enclosing its template, and before load_sessions() first uses it.
template <>
struct zu225_vavivavu::platform::json::Record<kovalin::data_loader::SessionJson> {
  using T = kovalin::data_loader::SessionJson;
  static constexpr std::string_view name = "SessionJson";
  static constexpr auto fields = json::fields(
      required("symbol", &T::symbol), required("session_type", &T::session_type),
      required("start_datetime", &T::start_datetime), required("end_datetime", &T::end_datetime),
      required("open_price", &T::open_price), required("close_price", &T::close_price));
};

namespace kovalin::data_loader {

namespace {

std::shared_ptr<spdlog::logger> log() { return app_logging::logger("kovalin::data_loader"); }

SessionBoundaryRow session_row(const OhlcBar& first, const civil_time::DateTime& last_time,
                               const decimal::Decimal& last_close) {
  // Seconds since midnight UTC. A first bar at 23:45:00 gives 85,500, which classify_session()
  // turns into 08:45 in Japan, "day".
  const auto first_second =
      first.datetime.hour * 3600 + first.datetime.minute * 60 + first.datetime.second;
  return SessionBoundaryRow{std::string(kSessionSymbol),
                            std::string(classify_session(first_second)),
                            first.datetime,
                            last_time,
                            first.open,
                            last_close};
}

// The offset changes only how the instant is written: 23:45 UTC on 5 January is written as 08:45
// on 6 January at +09:00.
std::string jst_text(const civil_time::DateTime& utc) {
  return civil_time::format_rfc3339(civil_time::to_unix_seconds(utc),
                                    static_cast<int32_t>(civil_time::kJstOffsetSeconds));
}

// The inverse of jst_text(): parsing resolves the written offset into Unix seconds, so the row
// gets UTC again.
Result<civil_time::DateTime> utc_time(const std::string& text) {
  auto seconds = civil_time::parse_rfc3339(text);
  if (!seconds) return fail(seconds.error());
  return civil_time::from_unix_seconds(*seconds);
}

}  // namespace

std::string_view classify_session(uint32_t utc_second_of_day) {
  // The modulo wraps times that are already the next day in Japan: 85,500 + 32,400 = 117,900
  // becomes 31,500.
  const int64_t jst = (static_cast<int64_t>(utc_second_of_day) + civil_time::kJstOffsetSeconds) %
                      civil_time::kSecondsPerDay;
  // The upper bound is excluded: 07:00 UTC is exactly 57,600 in Japan time and so is "night".
  return jst >= 8 * 3600 && jst < 16 * 3600 ? "day" : "night";
}

std::vector<SessionBoundaryRow> compute_session_boundaries(const std::vector<OhlcBar>& bars) {
  SessionBuilder builder;
  for (const OhlcBar& bar : bars) builder.add(bar);
  return builder.finish();
}

void SessionBuilder::add(const OhlcBar& bar) {
  const int64_t t = civil_time::to_unix_seconds(bar.datetime);
  // The first bar skips the gap test, for previous_time_ is still 0 and the distance from it would
  // close a session that never began.
  if (count_ == 0) {
    first_ = bar;
  } else if (t - previous_time_ > kSessionGapSeconds) {
    // A gap of exactly 1,800 seconds stays in the session; 1,860 closes it. The row must be built
    // before first_ is overwritten.
    rows_.push_back(session_row(first_, previous_datetime_, previous_close_));
    first_ = bar;
  }
  previous_datetime_ = bar.datetime;
  previous_close_ = bar.close;
  previous_time_ = t;
  ++count_;
}

std::vector<SessionBoundaryRow> SessionBuilder::finish() {
  // Without a bar first_ was never set, so there is no session to close.
  if (count_ == 0) return {};
  // No later bar closes the last session, so it is closed here.
  rows_.push_back(session_row(first_, previous_datetime_, previous_close_));
  log()->info("Computed {} session boundaries from {} bars", rows_.size(), count_);
  // A member is not moved from implicitly on return; without the move the rows would be copied.
  return std::move(rows_);
}

Result<void> save_sessions(const std::filesystem::path& path,
                           const std::vector<SessionBoundaryRow>& rows) {
  json::Array items;
  items.reserve(rows.size());
  for (const auto& row : rows) {
    // Prices go out as text, so load_sessions() can parse them back as decimals without passing
    // through a double.
    items.emplace_back(json::Object{
        {"close_price", decimal::to_string(row.close_price)},
        {"end_datetime", jst_text(row.end_datetime)},
        {"open_price", decimal::to_string(row.open_price)},
        {"session_type", row.session_type},
        {"start_datetime", jst_text(row.start_datetime)},
        {"symbol", row.symbol},
    });
  }
  const std::string text = json::to_pretty_text(json::Value(std::move(items)));
  // "<name>.tmp", the same as "<stem>.json.tmp" for a .json file, and for a
  // staged file "<name>.mw-<id>" a name the start-up sweep of a cut write
  // knows.
  std::filesystem::path temp_path = path;
  temp_path += ".tmp";
  auto saved = text_files::replace_durably(path, temp_path, text);
  if (!saved) return saved;
  log()->info("Saved {} session boundaries to {}", rows.size(), path.string());
  return {};
}

Result<std::vector<SessionBoundaryRow>> load_sessions(const std::filesystem::path& path) {
  auto text = text_files::read_utf8(path);
  if (!text) return fail(text.error());
  auto items = json::from_text<std::vector<SessionJson>>(*text);
  if (!items) return fail(items.error().text());
  std::vector<SessionBoundaryRow> rows;
  rows.reserve(items->size());
  // Not const, so that the two texts can be moved into the row.
  for (auto& item : *items) {
    SessionBoundaryRow row;
    auto start = utc_time(item.start_datetime);
    if (!start) return fail(start.error());
    auto end = utc_time(item.end_datetime);
    if (!end) return fail(end.error());
    auto open = decimal::parse(item.open_price);
    if (!open) return fail(open.error());
    auto close = decimal::parse(item.close_price);
    if (!close) return fail(close.error());
    row.symbol = std::move(item.symbol);
    row.session_type = std::move(item.session_type);
    row.start_datetime = *start;
    row.end_datetime = *end;
    row.open_price = *open;
    row.close_price = *close;
    rows.push_back(std::move(row));
  }
  log()->info("Loaded {} session boundaries", rows.size());
  return rows;
}

}  // namespace kovalin::data_loader
