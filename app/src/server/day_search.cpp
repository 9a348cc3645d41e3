/*
 * Answers a search over trading days: which days match a query, what each condition leaves, how
 * one value is distributed, and which tags the listed days carry. The handler checks the request,
 * reads the already tagged days, prepares the feature table, marks each trading day as in or out
 * of scope, loads the bar series and only then evaluates. One evaluation context, held in
 * TradingDays, carries rows, scope marks and series through these steps, so their order matters.
 * Rows, results and scope marks share one index, while record_of leads from it back to the full
 * feature table. The database is locked twice, briefly, and not during evaluation.
 */
#include "server/day_search.hpp"

#include <expected>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <utility>

#include "local_db/chart_tags.hpp"
#include "local_db/tag_folds.hpp"
#include "server/day_columns.hpp"
#include "server/day_features.hpp"
#include "server/db_lock.hpp"
#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_stats.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace day_columns = zu225_vavivavu::models::day_columns;
namespace day_features = zu225_vavivavu::models::day_features;
namespace day_query = zu225_vavivavu::models::day_query;
namespace day_stats = zu225_vavivavu::models::day_stats;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

// Why a day is or is not judged. Only InScope lets a day through; the other values serve to pick
// the counter that is raised.
enum class Scope : uint8_t { Hidden, ExcludedByRange, ExcludedByTag, ExcludedUnfinished, InScope };

/// The shortest decimal that reads back as `v`, without ".0" on whole
/// values.
std::string number_text(double v) {
  char buf[32];
  std::string s(buf, json::format_double(v, buf));
  // 150.0 is shown as "150", while 99.5 stays as it is.
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

std::string_view skip_word(day_features::ShiftError e) {
  using E = day_features::ShiftError;
  // There is no default branch, so a compiler can warn when an enumerator is added. BadOffset
  // shares the final return, which also covers a value outside the enumeration.
  switch (e) {
    case E::NoPrev:
      return "no_prev";
    case E::NoNext:
      return "no_next";
    case E::NotFinished:
      return "not_finished";
    case E::DataGap:
      return "data_gap";
    case E::BadOffset:
      break;
  }
  return "bad_offset";
}

}  // namespace

namespace {

/// The days looked at, by why they were or were not judged, and the
/// verdicts of those judged.
struct DaySearchCounts {
  uint64_t excluded_by_range = 0;
  uint64_t excluded_by_tag = 0;
  uint64_t excluded_unfinished = 0;
  uint64_t in_scope = 0;
  uint64_t matched = 0;
  uint64_t miss = 0;
  // Hidden days are not part of this, so total equals in_scope plus the three excluded counts.
  uint64_t total = 0;
  uint64_t unavailable = 0;
};

/// One bin of the histogram: the days whose value lies from `from` to `to`.
struct DaySearchBin {
  // histogram_of fills this by position as count, from, to; reordering the members would silently
  // swap numbers.
  uint64_t count = 0;
  double from = 0;
  double to = 0;
};

/// The distribution of the asked value over the days in scope.
struct DaySearchHistogram {
  std::vector<DaySearchBin> bins;
  uint64_t count = 0;
  // The three excluded counts repeat those in DaySearchCounts, so the histogram can be explained
  // on its own.
  uint64_t excluded_by_range = 0;
  uint64_t excluded_by_tag = 0;
  uint64_t excluded_unfinished = 0;
  std::optional<double> max;
  std::optional<double> median;
  std::optional<double> min;
  uint64_t unavailable = 0;
  std::vector<double> values;
};

/// One condition on one day; the numbers only when it was judged.
struct DaySearchCondition {
  std::optional<double> normalized;
  std::optional<double> raw;
  day_query::Verdict verdict = day_query::Verdict::Unavailable;
};

/// One group on one day.
struct DaySearchGroup {
  // groups_of initialises this struct by position. The three counts have the same type, so a
  // changed member order would still compile and put numbers under the wrong names.
  std::vector<DaySearchCondition> conditions;
  uint64_t matched = 0;
  uint64_t total = 0;
  uint64_t unavailable = 0;
  day_query::Verdict verdict = day_query::Verdict::Miss;
};

/// One group's funnel: the days in scope, then what each condition leaves.
struct DaySearchFunnel {
  uint64_t start = 0;
  std::vector<day_stats::FunnelStep> steps;
};

/// A listed day: its verdict, its target day and the tags on both.
struct DaySearchRow {
  std::string date;
  std::vector<DaySearchGroup> groups;
  uint64_t matched = 0;
  json::Value tags;
  std::optional<std::string> target_date;
  // Exactly one of target_date and target_skip is set on a listed day: either the shift found a
  // visible day or this word says why not.
  std::optional<std::string> target_skip;
  json::Value target_tags;
  uint64_t total = 0;
  day_query::Verdict verdict = day_query::Verdict::Miss;
};

/// Members in ascending key order, the order the page has always read them
/// in.
struct DaySearchAnswer {
  DaySearchCounts counts;
  std::optional<std::string> data_from;
  std::string data_generation;
  std::optional<std::string> data_to;
  std::vector<DaySearchFunnel> funnel;
  std::optional<DaySearchHistogram> histogram;
  bool rebuilt = false;
  // The number of rows actually sent. The number that qualified can be larger, in which case
  // truncated is true.
  uint64_t returned = 0;
  std::vector<DaySearchRow> rows;
  // Filled only when the request gives top_percent, which in turn requires a histogram.
  std::optional<double> top_percentile;
  bool truncated = false;
};

/// The refusal of a tag that is no longer there.
struct UnknownTagRefusal {
  std::string error;
  std::string message;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// This and the following specialisations map members to JSON keys. They have to precede the code
// that serialises the structs, since a specialisation must be declared before its first use.
template <>
struct Record<kovalin::server::DaySearchCounts> {
  using T = kovalin::server::DaySearchCounts;
  static constexpr std::string_view name = "DaySearchCounts";
  static constexpr auto fields = json::fields(
      required("excluded_by_range", &T::excluded_by_range),
      required("excluded_by_tag", &T::excluded_by_tag),
      required("excluded_unfinished", &T::excluded_unfinished), required("in_scope", &T::in_scope),
      required("matched", &T::matched), required("miss", &T::miss), required("total", &T::total),
      required("unavailable", &T::unavailable));
};

template <>
struct Record<kovalin::server::DaySearchBin> {
  using T = kovalin::server::DaySearchBin;
  static constexpr std::string_view name = "DaySearchBin";
  static constexpr auto fields = json::fields(required("count", &T::count),
                                              required("from", &T::from), required("to", &T::to));
};

// A condition that was not judged sends its verdict alone, without the keys for the two numbers.
template <>
struct Record<kovalin::server::DaySearchCondition> {
  using T = kovalin::server::DaySearchCondition;
  static constexpr std::string_view name = "DaySearchCondition";
  static constexpr auto fields =
      json::fields(optional("normalized", &T::normalized).omit_if_none(),
                   optional("raw", &T::raw).omit_if_none(), required("verdict", &T::verdict));
};

template <>
struct Record<kovalin::server::DaySearchGroup> {
  using T = kovalin::server::DaySearchGroup;
  static constexpr std::string_view name = "DaySearchGroup";
  static constexpr auto fields =
      json::fields(required("conditions", &T::conditions), required("matched", &T::matched),
                   required("total", &T::total), required("unavailable", &T::unavailable),
                   required("verdict", &T::verdict));
};

template <>
struct Record<kovalin::server::DaySearchFunnel> {
  using T = kovalin::server::DaySearchFunnel;
  static constexpr std::string_view name = "DaySearchFunnel";
  static constexpr auto fields =
      json::fields(required("start", &T::start), required("steps", &T::steps));
};

// max, median and min carry no omit_if_none, unlike the numbers of a condition.
template <>
struct Record<kovalin::server::DaySearchHistogram> {
  using T = kovalin::server::DaySearchHistogram;
  static constexpr std::string_view name = "DaySearchHistogram";
  static constexpr auto fields = json::fields(
      required("bins", &T::bins), required("count", &T::count),
      required("excluded_by_range", &T::excluded_by_range),
      required("excluded_by_tag", &T::excluded_by_tag),
      required("excluded_unfinished", &T::excluded_unfinished), optional("max", &T::max),
      optional("median", &T::median), optional("min", &T::min),
      required("unavailable", &T::unavailable), required("values", &T::values));
};

template <>
struct Record<kovalin::server::DaySearchRow> {
  using T = kovalin::server::DaySearchRow;
  static constexpr std::string_view name = "DaySearchRow";
  static constexpr auto fields = json::fields(
      required("date", &T::date), required("groups", &T::groups), required("matched", &T::matched),
      required("tags", &T::tags), optional("target_date", &T::target_date),
      optional("target_skip", &T::target_skip), required("target_tags", &T::target_tags),
      required("total", &T::total), required("verdict", &T::verdict));
};

// The fields stand in ascending key order (data_from, data_generation, data_to, and so on). A new
// one has to be inserted at its sorted place to keep that order.
template <>
struct Record<kovalin::server::DaySearchAnswer> {
  using T = kovalin::server::DaySearchAnswer;
  static constexpr std::string_view name = "DaySearchAnswer";
  static constexpr auto fields = json::fields(
      required("counts", &T::counts), optional("data_from", &T::data_from),
      required("data_generation", &T::data_generation), optional("data_to", &T::data_to),
      required("funnel", &T::funnel), optional("histogram", &T::histogram),
      required("rebuilt", &T::rebuilt), required("returned", &T::returned),
      required("rows", &T::rows), optional("top_percentile", &T::top_percentile),
      required("truncated", &T::truncated));
};

template <>
struct Record<kovalin::server::UnknownTagRefusal> {
  using T = kovalin::server::UnknownTagRefusal;
  static constexpr std::string_view name = "UnknownTagRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("message", &T::message));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

// A request with everything the client alone can get wrong checked, read
// before any lock is taken or any day is evaluated.
struct CheckedSearch {
  DayRange range;
  // Empty means that no weekday filter applies. The transparent comparison allows lookups with
  // other string types without building a std::string.
  std::set<std::string, std::less<>> weekdays;
  // The checked form of the histogram's value. Its presence also decides whether bins is read and
  // whether top_percent is allowed.
  std::optional<day_query::ValueSpec> spec;
  uint64_t bins = 20;
};

// Stops at the first problem and returns it as a finished answer. The result holds only the
// derived parts; the query, limit and offset stay in the request, where later steps read them.
std::expected<CheckedSearch, Response> check_request(DaySearchRequest& req) {
  CheckedSearch out;
  auto range = parse_day_range(req.from, req.to);
  if (!range) return std::unexpected(error_answer(ErrorKind::InvalidInput, range.error()));
  out.range = std::move(*range);
  const day_columns::DayColumn* weekday = day_columns::column("weekday");
  for (const std::string& w : req.weekdays) {
    // If the weekday column cannot be found, every given weekday is refused. An empty list never
    // reaches this test, so a search without a weekday filter does not depend on the column.
    if (weekday == nullptr || !day_columns::enum_value_allowed(*weekday, w)) {
      return std::unexpected(error_answer(ErrorKind::InvalidInput, "知らない曜日です: " + w));
    }
    out.weekdays.insert(w);
  }
  // An absent limit is fine here; list_rows then uses the maximum. 0 is refused, so a given limit
  // always leaves room for at least one row.
  if (req.limit && (*req.limit < 1 || *req.limit > kDaySearchMaxLimit)) {
    return std::unexpected(error_answer(
        ErrorKind::InvalidInput, "一覧の上限は 1〜" + std::to_string(kDaySearchMaxLimit) +
                                     " です（渡されたのは " + std::to_string(*req.limit) + "）"));
  }
  if (auto valid = day_query::validate_for_search(req.query); !valid) {
    return std::unexpected(error_answer(ErrorKind::InvalidInput, valid.error()));
  }
  // The parts are assembled into a ValueSpec first, and what is kept is the spec that validation
  // hands back, not the one assembled here.
  if (req.histogram) {
    day_query::ValueSpec asked{req.histogram->lhs, req.histogram->rhs, req.histogram->unit};
    auto checked = day_query::validate_spec(asked);
    if (!checked) return std::unexpected(error_answer(ErrorKind::InvalidInput, checked.error()));
    out.spec = std::move(*checked);
  }
  // Only the neighbouring trading days or the day itself can be the target: -1 is the one before,
  // 0 the same day, 1 the one after.
  if (req.offset < -1 || req.offset > 1) {
    return std::unexpected(error_answer(
        ErrorKind::InvalidInput, "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（" +
                                     std::to_string(req.offset) + "）"));
  }
  if (out.spec) {
    // Without a histogram the bin count is never used, so it is checked only here. 1 and 200 are
    // both accepted.
    out.bins = req.histogram->bins.value_or(20);
    if (out.bins < 1 || out.bins > 200) {
      return std::unexpected(error_answer(ErrorKind::InvalidInput,
                                          "区切りの数は 1〜200 です: " + std::to_string(out.bins)));
    }
  }
  if (req.top_percent) {
    // The handler dereferences the spec whenever top_percent is given, and this check is what
    // makes that valid.
    if (!out.spec) {
      return std::unexpected(error_answer(ErrorKind::InvalidInput,
                                          "上位 % を出す列（histogram）が指定されていません"));
    }
    const double p = *req.top_percent;
    // Written as a negated range so that NaN is refused too: both comparisons are false for it. "p
    // < 0 || p > 100" would let it through.
    if (!(p >= 0 && p <= 100)) {
      return std::unexpected(
          error_answer(ErrorKind::InvalidInput, "上位の % は 0〜100 です: " + number_text(p)));
    }
  }
  return out;
}

}  // namespace

namespace {

/// The days already carrying the tag `untagged_for` names ("any": any tag),
/// read under the database lock; nothing when the request names none.
std::expected<std::optional<std::set<std::string>>, Response> tagged_days(
    const LocalAppState& state, const std::optional<std::string>& untagged_for) {
  // No set at all means no tag filter. A set that is empty means the filter was asked for but no
  // day carries the tag.
  if (!untagged_for) return std::nullopt;
  // The lock is held by this local and ends with the function, so the slow part of the search runs
  // without it.
  auto db = lock_db(*state.db);
  if (!db) return std::unexpected(std::move(db.error()));
  auto& conn = (*db)->conn();
  // Stays empty for "any". Otherwise it is a view into the request's text, which outlives this
  // call.
  std::optional<std::string_view> tag;
  if (*untagged_for != "any") {
    auto exists = local_db::chart_tag_exists(conn, *untagged_for);
    if (!exists) return std::unexpected(error_answer(ErrorKind::InvalidInput, exists.error()));
    // A tag that no longer exists gets its own error word, which sets it apart from a tag that
    // exists but is on no day.
    if (!*exists) {
      const UnknownTagRefusal refusal{
          "unknown_tag",
          "「まだ付いていない日だけ」に指定されたタグがありません（消されたようです）"};
      return std::unexpected(
          error_answer(Error(ErrorKind::InvalidInput, "unknown_tag"), json::to_value(refusal)));
    }
    tag = *untagged_for;
  }
  auto dates = local_db::tagged_day_dates(conn, tag);
  if (!dates) return std::unexpected(error_answer(ErrorKind::InvalidInput, dates.error()));
  return std::optional<std::set<std::string>>(std::move(*dates));
}

/// The trading days the query is judged on.
struct TradingDays {
  // context.rows and record_of grow together: row i of the context is the feature at position
  // record_of[i].
  day_query::DayEvalContext context;
  /// The position of each row in the whole feature table.
  std::vector<size_t> record_of;
};

TradingDays trading_days(std::span<const day_features::DayFeatures> features,
                         bool include_quality_flagged) {
  TradingDays out;
  out.context.include_quality_flagged = include_quality_flagged;
  for (size_t i = 0; i < features.size(); ++i) {
    // With the statuses trading, closed, trading the rows are features 0 and 2 and record_of is
    // {0, 2}. The original positions are kept because the shift to a neighbouring day works on the
    // whole table.
    if (features[i].status != TradingDayStatus::Trading) continue;
    out.record_of.push_back(i);
    out.context.rows.push_back(features[i].to_row());
  }
  return out;
}

// Each row raises exactly one of these, so together they add up to the number of trading rows.
struct ScopeCounts {
  uint64_t excluded_by_range = 0;
  uint64_t excluded_by_tag = 0;
  uint64_t excluded_unfinished = 0;
  uint64_t in_scope = 0;
  /// Before the floor of the visible data: neither counted nor shown.
  uint64_t hidden = 0;
};

/// Marks every row outside the search's scope, the first reason that applies
/// counted for each.
ScopeCounts mark_scope(day_query::DayEvalContext& context, const std::optional<std::string>& floor,
                       const CheckedSearch& checked,
                       const std::optional<std::set<std::string>>& tagged) {
  ScopeCounts out;
  const DayRange& range = checked.range;
  const size_t n = context.rows.size();
  // One mark per row, reset before the loop, so the marks always have the same length as the rows.
  context.out_of_scope.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    const DayFeatureRow& row = context.rows[i];
    Scope s = Scope::InScope;
    // The branches run in order of precedence. Hidden comes first so that days before the floor
    // enter no visible count, and a tagged day that is also before the range start is counted
    // under the range alone. Dates are compared as text, which relies on the zero-padded form.
    if (floor && row.date < *floor) {
      s = Scope::Hidden;
      ++out.hidden;
    } else if ((range.from && row.date < *range.from) || (range.to && row.date > *range.to) ||
               (!checked.weekdays.empty() && !checked.weekdays.contains(row.weekday))) {
      // Both bounds are inclusive. A weekday that was not asked for is counted here as well; it
      // has no counter of its own.
      s = Scope::ExcludedByRange;
      ++out.excluded_by_range;
    } else if (tagged && tagged->contains(row.date)) {
      // Days without the tag go on to the next test, so this is what leaves only the untagged ones
      // in scope.
      s = Scope::ExcludedByTag;
      ++out.excluded_by_tag;
    } else if (!row.day_finished) {
      // Tested last, so this counts only unfinished days that passed every other filter.
      s = Scope::ExcludedUnfinished;
      ++out.excluded_unfinished;
    } else {
      ++out.in_scope;
    }
    context.out_of_scope[i] = s != Scope::InScope;
  }
  return out;
}

/// The series the query and the histogram's value read, into
/// `days.context.series`; the refusal of a series that cannot be built.
std::optional<ErrorResponse> load_series(const DayFeaturesReady& ready, const DayQuery& query,
                                         const std::optional<day_query::ValueSpec>& spec,
                                         TradingDays& days) {
  // A null pointer tells the query helpers that there is no histogram value, so only the series of
  // the query itself are collected.
  const day_query::ValueSpec* extra = spec ? &*spec : nullptr;
  std::vector<std::optional<DateTime>> anchors;
  anchors.reserve(days.record_of.size());
  // Goes through record_of because the anchors must line up with the trading rows: for record_of
  // {0, 2} they come from features 0 and 2.
  for (const size_t r : days.record_of) anchors.push_back((*ready.features)[r].day_end);
  AggregatedSeries aggregated;
  // The request struct holds references to the two sets. The sets returned by the helper calls
  // live until the end of this full expression, which covers the whole call; storing the struct in
  // a variable first would need named sets.
  return build_series({.bars_1m = ready.bars->bars,
                       .tf_caches = *ready.tf_caches,
                       .rows = days.context.rows,
                       .anchors = anchors,
                       .needed = day_query::needed_timeframes(query, extra),
                       .keys = day_query::series_keys(query, extra)},
                      aggregated, days.context.series);
}

struct VerdictCounts {
  uint64_t matched = 0;
  uint64_t miss = 0;
  uint64_t unavailable = 0;
};

// Each verdict is compared separately, so any verdict other than these three is counted nowhere.
VerdictCounts count_verdicts(std::span<const day_query::DayResult> results) {
  VerdictCounts out;
  for (const auto& r : results) {
    if (r.verdict == day_query::Verdict::Match) ++out.matched;
    if (r.verdict == day_query::Verdict::Miss) ++out.miss;
    if (r.verdict == day_query::Verdict::Unavailable) ++out.unavailable;
  }
  return out;
}

/// A listed row with its target day, or why it has none.
struct Listed {
  // An index into both the context's rows and the results, not into the feature table; record_of
  // converts it.
  size_t row;
  std::optional<std::string> target_date;
  // A view is enough because it only ever refers to string literals. rows_of makes the owned copy.
  std::optional<std::string_view> target_skip;
};

struct Listing {
  /// At most the request's limit.
  std::vector<Listed> listed;
  /// Every row that would be listed without the limit.
  uint64_t qualifying = 0;
};

/// The rows to list: the matches, and the unavailable ones when asked, each
/// with the trading day `offset` away from it; a target before the floor is
/// skipped as "no_prev".
Listing list_rows(const DaySearchRequest& req, const TradingDays& days,
                  std::span<const day_features::DayFeatures> features,
                  std::span<const day_query::DayResult> results,
                  const std::optional<std::string>& floor) {
  // Built from every feature, non-trading days included, since both the start position passed to
  // the shift and the position it returns refer to the full table.
  std::vector<day_features::ShiftKey> shift_keys;
  shift_keys.reserve(features.size());
  for (const auto& f : features) shift_keys.emplace_back(f.day_finished, f.status);

  // Without a limit the highest allowed one applies, so the answer is bounded in every case.
  const uint64_t limit = req.limit.value_or(kDaySearchMaxLimit);
  Listing out;
  for (size_t i = 0; i < days.context.rows.size(); ++i) {
    const auto v = results[i].verdict;
    const bool keep = v == day_query::Verdict::Match ||
                      (req.include_unavailable && v == day_query::Verdict::Unavailable);
    if (!keep) continue;
    // Counted before the limit is tested, and the loop goes on after the list is full. With a
    // limit of 2 and 5 qualifying days, two are listed and qualifying is 5, which is how the
    // handler knows the list was cut.
    ++out.qualifying;
    if (out.listed.size() >= limit) continue;
    Listed l{i, std::nullopt, std::nullopt};
    // The day is its own target, so no shift is needed and none can fail.
    if (req.offset == 0) {
      l.target_date = days.context.rows[i].date;
    } else {
      auto target = day_features::shift_trading_day(shift_keys, days.record_of[i], req.offset);
      if (!target) {
        l.target_skip = skip_word(target.error());
      } else {
        std::string date = civil_time::format_date(features[*target].date);
        // A neighbour the user cannot see is reported in the same way as one that does not exist,
        // so its date does not appear in the answer.
        if (floor && date < *floor) {
          l.target_skip = "no_prev";
        } else {
          l.target_date = std::move(date);
        }
      }
    }
    out.listed.push_back(std::move(l));
  }
  return out;
}

/// The tags of the listed days and of their targets, read under the
/// database lock.
std::expected<std::map<std::string, json::Array>, Response> listed_tags(
    const LocalAppState& state, const DaySearchRequest& req, const TradingDays& days,
    std::span<const Listed> listed) {
  // With nothing listed there is nothing to look up, and the database is not locked at all.
  if (listed.empty()) return std::map<std::string, json::Array>{};
  std::vector<std::string> dates;
  for (const auto& l : listed) {
    dates.push_back(days.context.rows[l.row].date);
    // With offset 0 the target is the row's own date, already added above. Otherwise the list can
    // hold a date twice, when one listed day is the target of another.
    if (req.offset != 0 && l.target_date) dates.push_back(*l.target_date);
  }
  // A second, separate lock: the one taken in tagged_days ended with that call.
  auto db = lock_db(*state.db);
  if (!db) return std::unexpected(std::move(db.error()));
  auto found = local_db::tags_for_day_dates((*db)->conn(), dates);
  if (!found) return std::unexpected(error_answer(ErrorKind::InvalidInput, found.error()));
  return std::move(*found);
}

// Combines the distribution computed over the context with the exclusion counts from mark_scope,
// which the statistics result is not asked for.
DaySearchHistogram histogram_of(const day_query::ValueSpec& spec,
                                const day_query::DayEvalContext& context, uint64_t bins,
                                const ScopeCounts& scope) {
  day_stats::Histogram h = day_stats::histogram(spec, context, bins);
  DaySearchHistogram out;
  for (const auto& b : h.bins) out.bins.push_back({b.count, b.from, b.to});
  out.count = h.count;
  out.excluded_by_range = scope.excluded_by_range;
  out.excluded_by_tag = scope.excluded_by_tag;
  out.excluded_unfinished = scope.excluded_unfinished;
  out.max = h.max;
  // The median is asked for as the top 50 percent value, so it follows the same rule as the
  // handler's top_percentile: a request with top_percent 50 gets the same number in both places.
  out.median = day_stats::top_percentile(spec, context, 50.0);
  out.min = h.min;
  out.unavailable = h.unavailable;
  out.values = std::move(h.values);
  return out;
}

std::vector<DaySearchGroup> groups_of(std::span<const day_query::GroupResult> groups) {
  std::vector<DaySearchGroup> out;
  out.reserve(groups.size());
  for (const auto& g : groups) {
    // Starts with an empty condition list and fills it below; the values follow the member order
    // of DaySearchGroup.
    DaySearchGroup group{{}, g.matched, g.total, g.unavailable, g.verdict};
    group.conditions.reserve(g.conditions.size());
    for (const auto& c : g.conditions) group.conditions.push_back({c.normalized, c.raw, c.verdict});
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<DaySearchRow> rows_of(std::span<const Listed> listed,
                                  std::span<const day_query::DayResult> results,
                                  const TradingDays& days,
                                  const std::map<std::string, json::Array>& tags) {
  // Gives an array in every case: empty when there is no date, or when the date has no entry in
  // the map. The page can therefore read tags and target_tags without a null test, also on a row
  // whose target was skipped.
  auto tags_of = [&](const std::optional<std::string>& date) {
    if (!date) return json::Value(json::Array{});
    auto it = tags.find(*date);
    return json::Value(it == tags.end() ? json::Array{} : it->second);
  };
  std::vector<DaySearchRow> rows;
  rows.reserve(listed.size());
  for (const auto& l : listed) {
    // l.row indexes the results directly because they are in the order of the context's rows.
    const day_query::DayResult& r = results[l.row];
    DaySearchRow row;
    row.date = r.date;
    row.groups = groups_of(r.groups);
    row.matched = r.matched;
    row.tags = tags_of(days.context.rows[l.row].date);
    row.target_date = l.target_date;
    if (l.target_skip) row.target_skip = std::string(*l.target_skip);
    row.target_tags = tags_of(l.target_date);
    row.total = r.total;
    row.verdict = r.verdict;
    rows.push_back(std::move(row));
  }
  return rows;
}

/// The first day at or after the floor.
std::optional<std::string> first_visible_date(const day_query::DayEvalContext& context,
                                              const std::optional<std::string>& floor) {
  // The rows keep the date order of the feature table, so the first hit is the earliest visible
  // day. With no rows, or with all of them before the floor, the result is absent.
  for (const auto& row : context.rows) {
    if (!floor || row.date >= *floor) return row.date;
  }
  return std::nullopt;
}

DaySearchCounts counts_of(const ScopeCounts& scope, const VerdictCounts& verdicts, size_t rows) {
  DaySearchCounts out;
  out.excluded_by_range = scope.excluded_by_range;
  out.excluded_by_tag = scope.excluded_by_tag;
  out.excluded_unfinished = scope.excluded_unfinished;
  out.in_scope = scope.in_scope;
  out.matched = verdicts.matched;
  out.miss = verdicts.miss;
  // Cannot wrap below zero, since hidden counts a part of these same rows. 250 rows with 10 hidden
  // give a total of 240.
  out.total = static_cast<uint64_t>(rows) - scope.hidden;
  out.unavailable = verdicts.unavailable;
  return out;
}

}  // namespace

// Each step either yields its value or a finished refusal that is returned at once, so an answer
// is built only when all of them succeeded. Request errors come before database errors, and those
// before the refusals of the market data.
Response day_search_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<DaySearchRequest>(request);
  if (!body) return std::move(body.error());
  DaySearchRequest& req = *body;

  // Every check of the request alone comes first: a request that cannot be
  // answered is refused before the tagged days are read or a day evaluated.
  auto checked = check_request(req);
  if (!checked) return std::move(checked.error());
  const std::optional<day_query::ValueSpec>& spec = checked->spec;

  // Read before the feature table is prepared, so a deleted tag is reported without the cost of
  // building that table.
  auto tagged = tagged_days(state, req.untagged_for);
  if (!tagged) return std::move(tagged.error());

  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  // A reference into the table that ready owns; ready has to stay in place until the answer is
  // built.
  const auto& features = *ready->features;
  const std::optional<std::string> floor = ready->floor();

  TradingDays days = trading_days(features, req.include_quality_flagged);
  // A read-only name for the same object. load_series still fills its series through days, and the
  // later steps see them through this reference.
  const day_query::DayEvalContext& context = days.context;
  // Has to run before evaluate, the funnel and the histogram, which are all handed this context
  // with its scope marks.
  const ScopeCounts scope = mark_scope(days.context, floor, *checked, *tagged);
  if (auto refused = load_series(*ready, req.query, spec, days)) return json_response(*refused);
  const std::vector<day_query::DayResult> results = day_query::evaluate(req.query, context);
  const VerdictCounts verdicts = count_verdicts(results);

  const Listing listing = list_rows(req, days, features, results, floor);
  // Takes the rows after the limit was applied, so tags are read only for days that are sent.
  auto tags = listed_tags(state, req, days, listing.listed);
  if (!tags) return std::move(tags.error());

  DaySearchAnswer out;
  out.counts = counts_of(scope, verdicts, context.rows.size());
  out.data_from = first_visible_date(context, floor);
  out.data_generation = ready->generation;
  // The last row is the newest day because the rows are in date order.
  if (!context.rows.empty()) out.data_to = context.rows.back().date;
  for (auto& g : day_stats::funnel(req.query.groups, context)) {
    // Filled by position as start and steps. The steps are moved out of the temporary result,
    // which lives until the loop ends.
    out.funnel.push_back({g.start, std::move(g.steps)});
  }
  if (spec) out.histogram = histogram_of(*spec, context, checked->bins, scope);
  out.rebuilt = ready->rebuilt;
  out.rows = rows_of(listing.listed, results, days, *tags);
  out.returned = out.rows.size();
  if (req.top_percent) {
    // Dereferencing the spec is valid because check_request refuses top_percent without a
    // histogram.
    out.top_percentile = day_stats::top_percentile(*spec, context, *req.top_percent);
  }
  out.truncated = listing.qualifying > listing.listed.size();
  return json_response(200, json::to_text(out));
}

void add_day_search_routes(Router& router, const LocalAppState& state) {
  // The lambda captures its own copy of the state, so the route does not depend on the caller's
  // object staying alive.
  router.add(Method::Post, "/api/chart/day-search", Group::B,
             [state](Request& req) -> Reply { return day_search_handler(state, req); });
  // Needs nothing from the state or the request, hence the empty capture.
  router.add(Method::Get, "/api/chart/day-columns", Group::B,
             [](Request&) -> Reply { return day_columns_handler(); });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// These explicit instantiations place the code of the two request codecs in this translation unit.
// They must stand in the namespace of the template, which is why it is opened again here.
template struct Compiled<kovalin::server::HistogramRequest>;
template struct Compiled<kovalin::server::DaySearchRequest>;

}  // namespace zu225_vavivavu::platform::json
