/*
 * Answers the statistics endpoint, which returns either candle columns or wave rows for a period
 * of one timeframe. stats_run_handler() checks the request, turns its dates into inclusive Unix
 * seconds, takes one snapshot of the data and queues the work; compute() later picks the bar
 * series and builds the answer from that snapshot alone. Results are first made as columns or rows
 * and then written straight into the response text, without a JSON tree between them. Counts are
 * checked against a limit before any text is written, and too_many() makes the refusal. The
 * handler has to finish its checks and fill Inputs before queueing, because the queued work sees
 * nothing else.
 */
#include "server/stats_api.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "app_logging.hpp"
#include "platform/memory.hpp"
#include "server/answer_budget.hpp"
#include "server/chart_series.hpp"
#include "server/data_guards.hpp"
#include "server/heavy_runs.hpp"
#include "server/run_inputs.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server::stats_api {

namespace {

/// The refusal of a period holding more rows than one answer may.
struct TooManyRowsRefusal {
  std::string code = "too_many_rows";
  std::optional<int64_t> data_first;
  std::optional<int64_t> data_last;
  std::string error;
};

}  // namespace
}  // namespace kovalin::server::stats_api

namespace zu225_vavivavu::platform::json {

// A specialisation has to be declared in the namespace of its template and before the first use
// that needs it. That is why stats_api is closed and reopened around it, ahead of the to_value()
// call in too_many().
template <>
struct Record<kovalin::server::stats_api::TooManyRowsRefusal> {
  using T = kovalin::server::stats_api::TooManyRowsRefusal;
  static constexpr std::string_view name = "TooManyRowsRefusal";
  static constexpr auto fields =
      json::fields(required("code", &T::code), optional("data_first", &T::data_first),
                   optional("data_last", &T::data_last), required("error", &T::error));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server::stats_api {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace market_calendar = zu225_vavivavu::models::market_calendar;
namespace memory = kovalin::platform::memory;
namespace wave_stats = zu225_vavivavu::models::wave_stats;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A price that does not convert becomes NaN instead of stopping the build; put_price() later
// writes it as null, so the column keeps its length.
double price_or_nan(const decimal::Decimal& d) {
  return decimal::to_double(d).value_or(kNaN);
}

int64_t start_of(const OhlcBar& bar) {
  return civil_time::to_unix_seconds(bar.datetime);
}

/// Makes room for `n` elements, backed by huge pages: the columns of a long
/// period are written once, right away, and faulting them in page by page
/// costs more than filling them.
template <class T>
void reserve_column(std::vector<T>& column, size_t n) {
  // The room has to exist before the advice, which applies to the address the vector holds now.
  // The size stays 0, so the caller still fills the column with push_back().
  column.reserve(n);
  memory::advise_huge_pages(column.data(), column.capacity() * sizeof(T));
}

void reserve_text(std::string& out, size_t bytes) {
  out.reserve(out.size() + bytes);
  // The advice covers just the unwritten tail, and is given after reserve() because growing may
  // move the text.
  memory::advise_huge_pages(out.data() + out.size(), out.capacity() - out.size());
}

// The most characters of one column element with its comma: an int64 has at
// most 20, a double's shortest form at most 32 (format_double()'s room).
constexpr size_t kIntRoom = 21;
constexpr size_t kPriceRoom = 33;
// Elements written between two checks of the room left.
constexpr size_t kColumnBlock = 4096;

// The longest value, -9223372036854775808, takes exactly 20 characters, so the conversion cannot
// run out of room. No terminator is written; the returned pointer is where the next character
// goes.
char* put_int(char* o, int64_t v) {
  return std::to_chars(o, o + 20, v).ptr;
}

/// Writer::f64()'s text: null when not finite, whole yen at once.
char* put_price(char* o, double v) {
  // JSON has no NaN or infinity. The four letters are copied without a terminator, as more text
  // follows directly.
  if (!std::isfinite(v)) {
    std::memcpy(o, "null", 4);
    return o + 4;
  }
  const double a = std::fabs(v);
  // Whole numbers in this range are exact in a double and fit a uint64_t, so the integer
  // conversion loses nothing: 38500 becomes 38500.0 and -250 becomes -250.0. The longest result is
  // a sign, 16 digits and the two characters of ".0", 19 in all, well within kPriceRoom. Zero,
  // fractions and larger values take the general path below.
  if (a >= 1.0 && a < 0x1p50 && a == std::floor(a)) {
    if (v < 0) *o++ = '-';
    o = std::to_chars(o, o + 20, static_cast<uint64_t>(a)).ptr;
    *o++ = '.';
    *o++ = '0';
    return o;
  }
  return o + json::format_double(v, o);
}

/// Appends ,"key":[e0,e1,...] with put(o, e) writing each element: every
/// block of elements goes into room made for its longest form, and the text
/// is then cut to what was written.
template <size_t Room, class T, class Put>
void write_column(std::string& out, std::string_view key, const std::vector<T>& column, Put put) {
  // The key brings its own leading comma, so the object being written must already hold a member.
  // An empty column skips the loop and gives [].
  out += ",\"";
  out += key;
  out += "\":[";
  // Working in blocks bounds the spare room: a full block of prices asks for 4096 * 33 = 135,168
  // bytes beyond the text, however long the column is. A column of 10,000 elements is written as
  // 4096, 4096 and 1808.
  for (size_t at = 0; at < column.size(); at += kColumnBlock) {
    const size_t end = std::min(column.size(), at + kColumnBlock);
    const size_t old = out.size();
    // libstdc++ 12 passes the grown capacity when it reallocates, so the
    // offsets come from `old`.
    out.resize_and_overwrite(old + (end - at) * Room, [&](char* p, size_t) {
      // The characters before `old` are kept by the resize, so writing starts right behind them.
      // The new room is not filled first and must not be read.
      char* o = p + old;
      for (size_t i = at; i < end; ++i) {
        // The test is on the position in the column, not in the block, so the first element of a
        // later block still gets its comma.
        if (i > 0) *o++ = ',';
        o = put(o, column[i]);
      }
      // The returned length becomes the size of the string and drops the unused room of this
      // block; the next block then starts directly after the last element.
      return static_cast<size_t>(o - p);
    });
  }
  out += ']';
}

void append_optional_time(std::string& out, const std::optional<int64_t>& t) {
  if (!t) {
    out += "null";
    return;
  }
  char buf[24];
  out.append(buf, put_int(buf, *t));
}

void write_optional_time(json::Writer& w, const std::optional<int64_t>& t) {
  if (t) {
    w.i64(*t);
  } else {
    w.null();
  }
}

/// The bars whose start lies in the period, as positions [first, end).
std::pair<size_t, size_t> period_range(std::span<const OhlcBar> bars, const Period& period) {
  // Two comparators are needed because lower_bound() passes the bar first and upper_bound() passes
  // the time first.
  auto before = [](const OhlcBar& b, const civil_time::DateTime& t) { return b.datetime < t; };
  auto after = [](const civil_time::DateTime& t, const OhlcBar& b) { return t < b.datetime; };
  size_t first = 0;
  size_t end = bars.size();
  if (period.start) {
    const auto t = civil_time::from_unix_seconds(*period.start);
    first =
        static_cast<size_t>(std::lower_bound(bars.begin(), bars.end(), t, before) - bars.begin());
  }
  if (period.end) {
    const auto t = civil_time::from_unix_seconds(*period.end);
    // upper_bound() makes the period's end inclusive: with start 600 and end 720, bars at 600, 660
    // and 720 are all in. Period ends are therefore last seconds, unlike the exclusive ends of
    // bar_range().
    end = static_cast<size_t>(std::upper_bound(bars.begin(), bars.end(), t, after) - bars.begin());
  }
  // A period that ends before it starts would give end below first; raising it yields an empty
  // range and keeps the caller's end - first from wrapping around.
  return {first, std::max(first, end)};
}

void write_point(json::Writer& w, const wave_stats::WavePoint& p) {
  w.begin_object();
  w.key("bar");
  w.u64(p.bar);
  w.key("price");
  w.f64(p.price);
  w.key("time");
  w.i64(p.time);
  w.end_object();
}

// The key is written in either case, with null for a missing value, so all rows carry the same set
// of members.
template <class T, class F>
void write_optional(json::Writer& w, std::string_view key, const std::optional<T>& v, F write) {
  w.key(key);
  if (v) {
    write(*v);
  } else {
    w.null();
  }
}

/// The wave answer, its keys in byte order at every level. Written straight
/// into the text: a tree of 100,000 rows costs more than the walk itself.
void write_waves(std::string& out, const std::vector<WaveRow>& rows, const DataBounds& bounds,
                 std::string_view data_generation) {
  market_calendar::CalendarTagger tagger;
  // About 530 bytes a row with every member present. Room that is never
  // written costs nothing, while outgrowing it copies the whole answer.
  reserve_text(out, 256 + rows.size() * 640);
  json::Writer w(out);
  auto point = [&w](const wave_stats::WavePoint& p) { write_point(w, p); };
  auto number = [&w](double v) { w.f64(v); };
  auto count = [&w](uint64_t v) { w.u64(v); };
  auto trend = [&w](int32_t v) { w.i64(v); };
  // The order of the members is simply the order of the calls from here on. A new member has to be
  // put at its place in byte order by hand, in the rows as well as at the top level.
  w.begin_object();
  w.key("calendar_years");
  json::write(w, calendar_years());
  w.key("data_first");
  write_optional_time(w, bounds.first);
  w.key("data_generation");
  w.string(data_generation);
  w.key("data_last");
  write_optional_time(w, bounds.last);
  w.key("kind");
  w.string("pb_wave");
  w.key("rows");
  w.begin_array();
  for (const WaveRow& row : rows) {
    w.begin_object();
    write_optional(w, "bottom_trend_at_entry", row.bottom_trend_at_entry, trend);
    w.key("break_tags");
    // These tags belong to the time of the entry break, while pb_tags further down belong to the
    // time of end_pb. A wave without an entry break has no time to tag and gets null.
    if (row.entry_break) {
      w.u64(tagger.tag(row.entry_break->time));
    } else {
      w.null();
    }
    w.key("dir");
    w.string(row.dir == wave_stats::WaveDir::Up ? "up" : "down");
    w.key("end_pb");
    write_point(w, row.end_pb);
    write_optional(w, "entry_break", row.entry_break, point);
    w.key("exit_break");
    write_point(w, row.exit_break);
    write_optional(w, "exit_pnl", row.exit_pnl, number);
    write_optional(w, "origin_pb", row.origin_pb, point);
    w.key("origin_time");
    w.i64(row.origin_time);
    w.key("pb_tags");
    w.u64(tagger.tag(row.end_pb.time));
    write_optional(w, "peak_trend_at_entry", row.peak_trend_at_entry, trend);
    write_optional(w, "post_bars", row.post_bars, count);
    write_optional(w, "post_extreme", row.post_extreme, point);
    write_optional(w, "post_move", row.post_move, number);
    write_optional(w, "post_pct", row.post_pct, number);
    write_optional(w, "wave_bars", row.wave_bars, count);
    write_optional(w, "wave_move", row.wave_move, number);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

/// The waves of the 1-minute series over the cache's own price columns.
/// They hold decimal::to_double() of every price with 0.0 where it fails,
/// and it never fails (a 96-bit mantissa over at most 28 places always has a
/// finite double), so they are the columns rows_for() would make.
std::expected<std::vector<WaveRow>, TooManyRows> rows_over_cache(const Bars1mCache& cache,
                                                                 const StatsRunRequest& request,
                                                                 const Period& period) {
  std::vector<int64_t> times;
  reserve_column(times, cache.size());
  // Only the times are missing from the cache as a column, so they are the one thing built here.
  // They must follow the order of the cached price columns, since the builder matches them by
  // position.
  for (const OhlcBar& bar : cache.bars) times.push_back(start_of(bar));
  // The fallback values serve to unwrap the optionals; a pb_wave request that came through
  // stats_run_handler() has both values set and validated.
  return wave_stats::build_wave_rows_in_period(
      {cache.open, cache.high, cache.low, times}, request.hl_length.value_or(0),
      request.mintick.value_or(0.0), {period.start, period.end, kWaveRowLimit});
}

// All that the queued work needs, held by value: the handler has returned by the time compute()
// runs, and the snapshot taken there is the one the answer describes.
struct Inputs {
  StatsRunRequest request;
  Period period;
  std::optional<int64_t> cut;
  DataSnapshot snapshot;
};

Response compute(const Inputs& in) {
  // Gives `caches` something lasting to refer to when the snapshot has no timeframe caches, so the
  // lookup below needs no null case.
  static const TfMap kNoCaches;
  const std::span<const OhlcBar> minutes = in.snapshot.bars_1m
                                               ? std::span<const OhlcBar>(in.snapshot.bars_1m->bars)
                                               : std::span<const OhlcBar>();
  const TfMap& caches = in.snapshot.tf_cache ? *in.snapshot.tf_cache : kNoCaches;
  // Kept in a local of its own because `bars` is taken from it and is used until the answer is
  // written.
  const TfSeries series = select_tf_source(minutes, caches, in.request.timeframe_minutes);
  const std::span<const OhlcBar> bars = series.bars();
  // The bounds describe the whole series after the cut, not the requested period, so a refusal and
  // a full answer report the same extent of data.
  const DataBounds bounds = data_bounds(bars, in.cut);
  const std::string generation = std::to_string(in.snapshot.seq);

  if (in.request.kind == "candle") {
    auto columns = candles_for(bars, in.request.timeframe_minutes, in.period, kCandleBarLimit);
    if (!columns) return too_many("足", kCandleBarLimit, bounds);
    // The response is made first and its body filled in place, which spares a copy of a text that
    // may be very large.
    Response r = json_response(200, std::string());
    try {
      write_candles(r.body, *columns, bounds, generation);
    } catch (const std::exception& e) {
      // A failure while writing candles is answered here as plain text. Exceptions from the other
      // steps, write_waves() included, leave compute() and are handled in the handler's closure.
      return text_response(500, e.what());
    }
    return r;
  }

  // The cached columns stand for 1-minute bars, so they serve timeframe 1 alone. Any other
  // timeframe, or a snapshot without 1-minute data, has its columns built from the chosen bars.
  auto rows = in.request.timeframe_minutes == 1 && in.snapshot.bars_1m
                  ? rows_over_cache(*in.snapshot.bars_1m, in.request, in.period)
                  : rows_for(bars, in.request, in.period);
  if (!rows) return too_many("波動", kWaveRowLimit, bounds);
  Response r = json_response(200, std::string());
  write_waves(r.body, *rows, bounds, generation);
  return r;
}

std::string panic_text(const std::exception_ptr& error) {
  // An exception_ptr can be looked into only by throwing it again. The message is copied into the
  // returned string while the exception is still alive; a thrown value that is not a
  // std::exception gets the fixed text.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown panic payload";
}

}  // namespace

DataBounds data_bounds(std::span<const OhlcBar> bars, std::optional<int64_t> cut) {
  // front() and back() need at least one bar; without one both bounds stay unset and are written
  // as null.
  if (bars.empty()) return {};
  int64_t first = start_of(bars.front());
  // The cut can only move the first bound forward: with a first bar at 1000, a cut of 5000 gives
  // 5000 and a cut of 500 leaves 1000.
  if (cut && *cut > first) first = *cut;
  return {first, start_of(bars.back())};
}

std::expected<std::vector<WaveRow>, TooManyRows> rows_for(std::span<const OhlcBar> bars,
                                                          const StatsRunRequest& request,
                                                          const Period& period, size_t limit) {
  std::vector<double> opens;
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<int64_t> times;
  reserve_column(opens, bars.size());
  reserve_column(highs, bars.size());
  reserve_column(lows, bars.size());
  reserve_column(times, bars.size());
  // Fills the four columns in step, so one index means the same bar in each. All bars go in, not
  // just those of the period; the period travels separately as bounds for the builder.
  for (const OhlcBar& bar : bars) {
    opens.push_back(price_or_nan(bar.open));
    highs.push_back(price_or_nan(bar.high));
    lows.push_back(price_or_nan(bar.low));
    times.push_back(start_of(bar));
  }
  return wave_stats::build_wave_rows_in_period(
      {opens, highs, lows, times}, request.hl_length.value_or(0), request.mintick.value_or(0.0),
      {period.start, period.end, limit});
}

std::expected<CandleColumns, TooManyBars> candles_for(std::span<const OhlcBar> bars,
                                                      uint32_t timeframe_minutes,
                                                      const Period& period, size_t limit) {
  const auto [first, end] = period_range(bars, period);
  const size_t n = end - first;
  // Checked before any column is allocated, so an oversized period costs no more than two binary
  // searches. Exactly `limit` bars still pass.
  if (n > limit) return std::unexpected(TooManyBars{n});
  CandleColumns out;
  reserve_column(out.t, n);
  reserve_column(out.o, n);
  reserve_column(out.h, n);
  reserve_column(out.l, n);
  reserve_column(out.c, n);
  reserve_column(out.v, n);
  reserve_column(out.tags, n);
  reserve_column(out.sess, n);
  market_calendar::CalendarTagger tagger;
  // Each bar adds one element to all eight columns. A bar is never skipped, not even for an
  // unreadable price, because the reader matches the columns by position.
  for (const OhlcBar& bar : bars.subspan(first, n)) {
    const int64_t t = start_of(bar);
    out.t.push_back(t);
    out.o.push_back(price_or_nan(bar.open));
    out.h.push_back(price_or_nan(bar.high));
    out.l.push_back(price_or_nan(bar.low));
    out.c.push_back(price_or_nan(bar.close));
    out.v.push_back(bar.volume);
    out.tags.push_back(tagger.tag(t));
    out.sess.push_back(market_calendar::session_bits(t, timeframe_minutes));
  }
  return out;
}

CalendarYears calendar_years() {
  // The rules are built on the first call and the years kept for the life of the process.
  // Initialising a local static is thread-safe, so concurrent runs may call this.
  static const std::pair<int32_t, int32_t> years = market_calendar::CalendarRules().years();
  return {years.first, years.second};
}

Response too_many(std::string_view noun, size_t limit, const DataBounds& bounds) {
  TooManyRowsRefusal refusal;
  refusal.data_first = bounds.first;
  refusal.data_last = bounds.last;
  // The same sentence goes into the error and into the JSON body; the body adds the code and the
  // data bounds, from which a client can tell what period there is to choose from.
  refusal.error = "期間の中の" + std::string(noun) + "が上限の " + std::to_string(limit) +
                  " 本を超えます。期間を短くするか、長い時間足にしてください";
  return error_answer(Error(ErrorKind::InvalidInput, refusal.error), json::to_value(refusal));
}

void write_candles(std::string& out, const CandleColumns& columns, const DataBounds& bounds,
                   std::string_view data_generation) {
  // About 55 bytes a bar; one reservation saves the copies of a growing
  // buffer over a million bars, and room never written costs nothing.
  reserve_text(out, 256 + columns.t.size() * 64);
  // One writer serves the volumes, tags and session bits as well as the times by widening each to
  // int64_t, the type kIntRoom is sized for.
  const auto ints = [](char* o, auto v) { return put_int(o, static_cast<int64_t>(v)); };
  // Leaves the object open and already holding a member, which the leading comma of each
  // write_column() call relies on. The closing brace is added at the very end.
  out += R"({"kind":"candle")";
  write_column<kIntRoom>(out, "t", columns.t, ints);
  write_column<kPriceRoom>(out, "o", columns.o, put_price);
  write_column<kPriceRoom>(out, "h", columns.h, put_price);
  write_column<kPriceRoom>(out, "l", columns.l, put_price);
  write_column<kPriceRoom>(out, "c", columns.c, put_price);
  write_column<kIntRoom>(out, "v", columns.v, ints);
  write_column<kIntRoom>(out, "tags", columns.tags, ints);
  write_column<kIntRoom>(out, "sess", columns.sess, ints);
  out += R"(,"data_first":)";
  append_optional_time(out, bounds.first);
  out += R"(,"data_last":)";
  append_optional_time(out, bounds.last);
  out += R"(,"data_generation":)";
  json::append_quoted(out, data_generation);
  out += R"(,"calendar_years":)";
  json::append_text(out, calendar_years());
  out += '}';
}

Reply stats_run_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<StatsRunRequest>(request);
  if (!body) return std::move(body.error());
  StatsRunRequest& req = *body;
  // The checks that need nothing but the request come first, so a malformed request is refused the
  // same way whether or not data is loaded.
  if (std::find(kTimeframes.begin(), kTimeframes.end(), req.timeframe_minutes) ==
      kTimeframes.end()) {
    return error_answer(ErrorKind::InvalidInput,
                        "選べない時間足です: " + std::to_string(req.timeframe_minutes) + "分");
  }
  // The wave inputs are required for this kind alone. Presence is tested before validate(), since
  // that call dereferences both optionals.
  if (req.kind == "pb_wave") {
    if (!req.hl_length)
      return error_answer(ErrorKind::InvalidInput, "HLバンド本数を入力してください");
    if (!req.mintick) return error_answer(ErrorKind::InvalidInput, "呼び値がありません");
    if (auto ok = wave_stats::validate(*req.hl_length, *req.mintick); !ok) {
      return error_answer(ErrorKind::InvalidInput, ok.error());
    }
  } else if (req.kind == "candle") {
    if (req.timeframe_minutes == 1440)
      return error_answer(ErrorKind::InvalidInput, "ローソク足の統計では日足は選べません");
  } else {
    return error_answer(ErrorKind::InvalidInput, "対応していない統計の種類です: " + req.kind);
  }
  Period period;
  // An empty text counts as no date and leaves that side of the period open; a text that does not
  // read is refused, unlike in tested_range(), where it sets no bound.
  if (req.from && !req.from->empty()) {
    const auto t = parse_date_jst(*req.from, 0);
    if (!t) return error_answer(ErrorKind::InvalidInput, "開始日が読み取れません: " + *req.from);
    period.start = civil_time::to_unix_seconds(*t);
  }
  if (req.to && !req.to->empty()) {
    const auto t = parse_date_jst(*req.to, 1);
    if (!t) return error_answer(ErrorKind::InvalidInput, "終了日が読み取れません: " + *req.to);
    // Midnight of the next day less one second makes the last second of the date inclusive. For
    // "2024-03-05" that is 14:59:59 UTC on the same date, so equal from and to dates give one full
    // Japan day of 86,400 seconds.
    period.end = civil_time::to_unix_seconds(*t) - 1;
  }
  // Compared before the cut is applied, so this message concerns just the dates as typed. A candle
  // period lying wholly before the cut passes here and comes out empty in period_range().
  if (period.start && period.end && *period.start > *period.end) {
    return error_answer(ErrorKind::InvalidInput, "開始日が終了日より後です");
  }
  if (auto refused = require_data_ready(state)) return json_response(*refused);

  auto in = std::make_shared<Inputs>();
  // Read once and kept: the bars, the caches, the visible start and the sequence number in the
  // answer all come from this one snapshot, even if new data is loaded while the work waits.
  in->snapshot = read_data_snapshot(state);
  in->cut = VisibleStart::cut_ts(in->snapshot.visible_start);
  // The start is raised to the cut and never lowered, and an open start becomes the cut itself, so
  // the period cannot reach back into the hidden bars.
  if (in->cut) period.start = period.start ? std::max(*period.start, *in->cut) : *in->cut;
  in->period = period;
  // `req` is moved from here on; the dates had to be turned into `period` before this line.
  in->request = std::move(req);
  // A long period's answer runs to tens of megabytes, held until its client
  // has read it: the work waits for room among the answers in flight, then
  // for its turn among the heavy runs.
  return when_room(answer_budget(), [in] {
    // Each closure holds its own reference to the inputs, which keeps them alive through both
    // waits and the run, long after the handler has returned.
    return run_heavy(
        [in]() -> Response {
          try {
            return compute(*in);
          } catch (...) {
            // Catches whatever compute() throws, so that the client gets an answer and the failure
            // is also recorded through report_panic().
            const std::exception_ptr error = std::current_exception();
            app_logging::report_panic(error);
            return error_answer(ErrorKind::Internal, "計算が止まりました: " + panic_text(error));
          }
        },
        HeavyRun{.read_only = true});
  });
}

void add_stats_routes(Router& router, const LocalAppState& state) {
  // The closure holds its own copy of the state, so the reference passed in need not outlive this
  // call.
  router.add(Method::Post, "/api/stats/run", Group::B,
             [state](Request& req) -> Reply { return stats_run_handler(state, req); });
}

}  // namespace kovalin::server::stats_api

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiations may be defined once in the whole program, so they stand here and not in
// the header. TooManyRowsRefusal is not listed because its type is local to this file and its
// codec is instantiated where it is used.
template struct Compiled<kovalin::server::stats_api::StatsRunRequest>;
template struct Compiled<kovalin::server::stats_api::CalendarYears>;

}  // namespace zu225_vavivavu::platform::json
