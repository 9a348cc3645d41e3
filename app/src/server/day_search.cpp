#include "server/day_search.hpp"

#include <expected>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "local_db.hpp"
#include "server/day_columns.hpp"
#include "server/day_features.hpp"
#include "server/db_lock.hpp"
#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_stats.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace day_columns = zu225_vavivavu::models::day_columns;
namespace day_features = zu225_vavivavu::models::day_features;
namespace day_query = zu225_vavivavu::models::day_query;
namespace day_stats = zu225_vavivavu::models::day_stats;
using zu225_vavivavu::models::trading_days::TradingDayStatus;

namespace {

enum class Scope : uint8_t { Hidden, ExcludedByRange, ExcludedByTag, ExcludedUnfinished, InScope };

/// The shortest decimal that reads back as `v`, without ".0" on whole
/// values.
std::string number_text(double v) {
  char buf[32];
  std::string s(buf, json::format_double(v, buf));
  if (s.ends_with(".0")) s.resize(s.size() - 2);
  return s;
}

json::Value optional_number(const std::optional<double>& v) {
  return v ? json::Value(*v) : json::Value();
}

std::string_view skip_word(day_features::ShiftError e) {
  using E = day_features::ShiftError;
  switch (e) {
    case E::NoPrev: return "no_prev";
    case E::NoNext: return "no_next";
    case E::NotFinished: return "not_finished";
    case E::DataGap: return "data_gap";
    case E::BadOffset: break;
  }
  return "bad_offset";
}

}  // namespace

namespace {

// A request with everything the client alone can get wrong checked, read
// before any lock is taken or any day is evaluated.
struct CheckedSearch {
  DayRange range;
  std::set<std::string, std::less<>> weekdays;
  std::optional<day_query::ValueSpec> spec;
  uint64_t bins = 20;
};

std::expected<CheckedSearch, Response> check_request(DaySearchRequest& req) {
  CheckedSearch out;
  auto range = parse_day_range(req.from, req.to);
  if (!range) return std::unexpected(tag_err(400, range.error()));
  out.range = std::move(*range);
  const day_columns::DayColumn* weekday = day_columns::column("weekday");
  for (const std::string& w : req.weekdays) {
    if (weekday == nullptr || !day_columns::enum_value_allowed(*weekday, w)) {
      return std::unexpected(tag_err(400, "知らない曜日です: " + w));
    }
    out.weekdays.insert(w);
  }
  if (req.limit && (*req.limit < 1 || *req.limit > kDaySearchMaxLimit)) {
    return std::unexpected(tag_err(400, "一覧の上限は 1〜" + std::to_string(kDaySearchMaxLimit) +
                                            " です（渡されたのは " + std::to_string(*req.limit) +
                                            "）"));
  }
  if (auto valid = day_query::validate_for_search(req.query); !valid) {
    return std::unexpected(tag_err(400, valid.error()));
  }
  if (req.histogram) {
    day_query::ValueSpec asked{req.histogram->lhs, req.histogram->rhs, req.histogram->unit};
    auto checked = day_query::validate_spec(asked);
    if (!checked) return std::unexpected(tag_err(400, checked.error()));
    out.spec = std::move(*checked);
  }
  if (req.offset < -1 || req.offset > 1) {
    return std::unexpected(
        tag_err(400, "付ける先は 前の取引日 / この日 / 次の取引日 のどれかです（" +
                         std::to_string(req.offset) + "）"));
  }
  if (out.spec) {
    out.bins = req.histogram->bins.value_or(20);
    if (out.bins < 1 || out.bins > 200) {
      return std::unexpected(tag_err(400, "区切りの数は 1〜200 です: " + std::to_string(out.bins)));
    }
  }
  if (req.top_percent) {
    if (!out.spec) {
      return std::unexpected(tag_err(400, "上位 % を出す列（histogram）が指定されていません"));
    }
    const double p = *req.top_percent;
    if (!(p >= 0 && p <= 100)) {
      return std::unexpected(tag_err(400, "上位の % は 0〜100 です: " + number_text(p)));
    }
  }
  return out;
}

}  // namespace

Response day_search_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<DaySearchRequest>(request);
  if (!body) return std::move(body.error());
  DaySearchRequest& req = *body;

  // Every check of the request alone comes first: a request that cannot be
  // answered is refused before the tagged days are read or a day evaluated.
  auto checked = check_request(req);
  if (!checked) return std::move(checked.error());
  const DayRange& range = checked->range;
  const std::set<std::string, std::less<>>& weekdays = checked->weekdays;
  const std::optional<day_query::ValueSpec>& spec = checked->spec;

  std::optional<std::set<std::string>> tagged;
  if (req.untagged_for) {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto& conn = (*db)->conn();
    std::optional<std::string_view> tag;
    if (*req.untagged_for != "any") {
      auto exists = local_db::chart_tag_exists(conn, *req.untagged_for);
      if (!exists) return tag_err(400, exists.error());
      if (!*exists) {
        json::Object o;
        o.emplace("error", json::Value("unknown_tag"));
        o.emplace("message", json::Value("「まだ付いていない日だけ」に指定されたタグがありません"
                                         "（消されたようです）"));
        return json_response(400, json::Value(std::move(o)));
      }
      tag = *req.untagged_for;
    }
    auto dates = local_db::tagged_day_dates(conn, tag);
    if (!dates) return tag_err(400, dates.error());
    tagged = std::move(*dates);
  }

  auto ready = prepare_day_features(state);
  if (!ready) return json_response(ready.error());
  const auto& features = *ready->features;
  const std::optional<std::string> floor = ready->floor();

  // The trading days, with the position of each in the whole table.
  day_query::DayEvalContext context;
  context.include_quality_flagged = req.include_quality_flagged;
  std::vector<size_t> record_of;
  for (size_t i = 0; i < features.size(); ++i) {
    if (features[i].status != TradingDayStatus::Trading) continue;
    record_of.push_back(i);
    context.rows.push_back(features[i].to_row());
  }
  const size_t n = context.rows.size();

  uint64_t excluded_by_range = 0;
  uint64_t excluded_by_tag = 0;
  uint64_t excluded_unfinished = 0;
  uint64_t in_scope = 0;
  uint64_t hidden = 0;
  context.out_of_scope.assign(n, false);
  for (size_t i = 0; i < n; ++i) {
    const DayFeatureRow& row = context.rows[i];
    Scope s = Scope::InScope;
    if (floor && row.date < *floor) {
      s = Scope::Hidden;
      ++hidden;
    } else if ((range.from && row.date < *range.from) || (range.to && row.date > *range.to) ||
               (!weekdays.empty() && !weekdays.contains(row.weekday))) {
      s = Scope::ExcludedByRange;
      ++excluded_by_range;
    } else if (tagged && tagged->contains(row.date)) {
      s = Scope::ExcludedByTag;
      ++excluded_by_tag;
    } else if (!row.day_finished) {
      s = Scope::ExcludedUnfinished;
      ++excluded_unfinished;
    } else {
      ++in_scope;
    }
    context.out_of_scope[i] = s != Scope::InScope;
  }

  {
    const day_query::ValueSpec* extra = spec ? &*spec : nullptr;
    std::vector<std::optional<DateTime>> anchors;
    anchors.reserve(n);
    for (const size_t r : record_of) anchors.push_back(features[r].day_end);
    AggregatedSeries aggregated;
    if (auto refused = build_series(ready->bars->bars, *ready->tf_caches, context.rows, anchors,
                                    day_query::needed_timeframes(req.query, extra),
                                    day_query::series_keys(req.query, extra), aggregated,
                                    context.series)) {
      return json_response(*refused);
    }
  }
  const std::vector<day_query::DayResult> results = day_query::evaluate(req.query, context);

  uint64_t matched = 0;
  uint64_t miss = 0;
  uint64_t unavailable = 0;
  for (const auto& r : results) {
    if (r.verdict == day_query::Verdict::Match) ++matched;
    if (r.verdict == day_query::Verdict::Miss) ++miss;
    if (r.verdict == day_query::Verdict::Unavailable) ++unavailable;
  }

  std::vector<day_features::ShiftKey> shift_keys;
  shift_keys.reserve(features.size());
  for (const auto& f : features) shift_keys.emplace_back(f.day_finished, f.status);

  // The listed rows with their target day.
  struct Listed {
    size_t row;
    std::optional<std::string> target_date;
    std::optional<std::string_view> target_skip;
  };
  const uint64_t limit = req.limit.value_or(kDaySearchMaxLimit);
  std::vector<Listed> listed;
  uint64_t qualifying = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = results[i].verdict;
    const bool keep = v == day_query::Verdict::Match ||
                      (req.include_unavailable && v == day_query::Verdict::Unavailable);
    if (!keep) continue;
    ++qualifying;
    if (listed.size() >= limit) continue;
    Listed l{i, std::nullopt, std::nullopt};
    if (req.offset == 0) {
      l.target_date = context.rows[i].date;
    } else {
      auto target = day_features::shift_trading_day(shift_keys, record_of[i], req.offset);
      if (!target) {
        l.target_skip = skip_word(target.error());
      } else {
        std::string date = civil_time::format_date(features[*target].date);
        if (floor && date < *floor) {
          l.target_skip = "no_prev";
        } else {
          l.target_date = std::move(date);
        }
      }
    }
    listed.push_back(std::move(l));
  }

  std::map<std::string, json::Array> tags;
  if (!listed.empty()) {
    std::vector<std::string> dates;
    for (const auto& l : listed) {
      dates.push_back(context.rows[l.row].date);
      if (req.offset != 0 && l.target_date) dates.push_back(*l.target_date);
    }
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto found = local_db::tags_for_day_dates((*db)->conn(), dates);
    if (!found) return tag_err(400, found.error());
    tags = std::move(*found);
  }
  auto tags_of = [&](const std::optional<std::string>& date) {
    if (!date) return json::Value(json::Array{});
    auto it = tags.find(*date);
    return json::Value(it == tags.end() ? json::Array{} : it->second);
  };

  json::Value histogram;
  if (spec) {
    const day_stats::Histogram h = day_stats::histogram(*spec, context, checked->bins);
    json::Array bin_list;
    for (const auto& b : h.bins) bin_list.push_back(json::to_value(b));
    json::Array values;
    for (const double v : h.values) values.emplace_back(v);
    json::Object o;
    o.emplace("bins", json::Value(std::move(bin_list)));
    o.emplace("count", json::Value(h.count));
    o.emplace("excluded_by_range", json::Value(excluded_by_range));
    o.emplace("excluded_by_tag", json::Value(excluded_by_tag));
    o.emplace("excluded_unfinished", json::Value(excluded_unfinished));
    o.emplace("max", optional_number(h.max));
    o.emplace("median", optional_number(day_stats::top_percentile(*spec, context, 50.0)));
    o.emplace("min", optional_number(h.min));
    o.emplace("unavailable", json::Value(h.unavailable));
    o.emplace("values", json::Value(std::move(values)));
    histogram = json::Value(std::move(o));
  }

  json::Value top_percentile;
  if (req.top_percent) {
    top_percentile = optional_number(day_stats::top_percentile(*spec, context, *req.top_percent));
  }

  json::Array rows;
  rows.reserve(listed.size());
  for (auto& l : listed) {
    json::Value row = json::to_value(results[l.row]);
    json::Object* o = row.as_object();
    o->emplace("tags", tags_of(context.rows[l.row].date));
    o->emplace("target_tags", tags_of(l.target_date));
    o->emplace("target_date", l.target_date ? json::Value(*l.target_date) : json::Value());
    o->emplace("target_skip", l.target_skip ? json::Value(*l.target_skip) : json::Value());
    rows.push_back(std::move(row));
  }

  json::Array funnel;
  for (const auto& g : day_stats::funnel(req.query.groups, context)) {
    funnel.push_back(json::to_value(g));
  }

  std::optional<std::string> data_from;
  for (const auto& row : context.rows) {
    if (!floor || row.date >= *floor) {
      data_from = row.date;
      break;
    }
  }

  json::Object counts;
  counts.emplace("excluded_by_range", json::Value(excluded_by_range));
  counts.emplace("excluded_by_tag", json::Value(excluded_by_tag));
  counts.emplace("excluded_unfinished", json::Value(excluded_unfinished));
  counts.emplace("in_scope", json::Value(in_scope));
  counts.emplace("matched", json::Value(matched));
  counts.emplace("miss", json::Value(miss));
  counts.emplace("total", json::Value(static_cast<uint64_t>(n) - hidden));
  counts.emplace("unavailable", json::Value(unavailable));

  json::Object out;
  out.emplace("counts", json::Value(std::move(counts)));
  out.emplace("data_from", data_from ? json::Value(*data_from) : json::Value());
  out.emplace("data_generation", json::Value(ready->generation));
  out.emplace("data_to", n > 0 ? json::Value(context.rows.back().date) : json::Value());
  out.emplace("funnel", json::Value(std::move(funnel)));
  out.emplace("histogram", std::move(histogram));
  out.emplace("rebuilt", json::Value(ready->rebuilt));
  out.emplace("returned", json::Value(static_cast<uint64_t>(rows.size())));
  out.emplace("rows", json::Value(std::move(rows)));
  out.emplace("top_percentile", std::move(top_percentile));
  out.emplace("truncated", json::Value(qualifying > listed.size()));
  return json_response(200, json::Value(std::move(out)));
}

void add_day_search_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/chart/day-search", Group::B,
             [state](Request& req) -> Reply { return day_search_handler(state, req); });
  router.add(Method::Get, "/api/chart/day-columns", Group::B,
             [](Request&) -> Reply { return day_columns_handler(); });
}

}  // namespace kovalin::server
