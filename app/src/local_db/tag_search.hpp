#pragma once
// The tag search: the targets that show the requested tags, each with its
// tag list (local_db/tag_folds.hpp).

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

/// A tag search request. Absent and null optional members mean not given.
struct ChartTagQuery {
  /// Repeated ids count once.
  std::vector<std::string> tag_ids;
  /// Every requested tag must be carried by the target or a coarser or equal
  /// target of its trade date within `match`.
  bool match_all = false;
  /// "day", "day_tf", "range" or "bar".
  std::optional<std::string> kind;
  /// Minutes.
  std::optional<int64_t> timeframe;
  /// "YYYY-MM-DD", inclusive.
  std::optional<std::string> trade_date_from;
  std::optional<std::string> trade_date_to;
  /// "oldest" lists the oldest trade date first; anything else newest first.
  std::optional<std::string> order;
  /// "same_day" (also when absent or empty), "same_tf" or "same_target".
  std::optional<std::string> match;

  friend bool operator==(const ChartTagQuery&, const ChartTagQuery&) = default;
};

/// Which other targets of a trade date may supply a tag to a match-all.
struct MatchScope {
  enum class Kind {
    /// Any target of the date.
    SameDay,
    /// Targets of the same timeframe, or either without one.
    SameTf,
    /// Only the target itself.
    SameTarget,
  };
  Kind kind = Kind::SameDay;

  /// None, "" and "same_day" give SameDay; "same_tf" and "same_target" the
  /// others (exact case); any other text is refused.
  static Result<MatchScope> parse(std::optional<std::string_view> text);

  friend bool operator==(const MatchScope&, const MatchScope&) = default;
};

/// Nothing when the request is sound, else the first message. No database.
std::optional<std::string> validate_chart_tag_query(const ChartTagQuery& query);
/// The targets that show at least one requested tag (any visible tag when
/// none is requested) within the trade dates, each as a JSON object with its
/// tag list under "tags", ordered by trade date, start time, kind, timeframe
/// and id, all newest first unless "oldest". Then the match-all filter (with
/// two or more distinct tags) and the narrowing by kind and timeframe. Only
/// reads; all or nothing.
Result<std::vector<json::Value>> search_chart_tag_targets(Connection& conn,
                                                          const ChartTagQuery& query);
/// The match-all filter over result rows: a row stays when it shows a
/// requested tag, every requested tag is shown by it or by a row of its trade
/// date no finer than it within `scope`, and no such row of its group (the
/// date; with its timeframe for SameTf, its target for SameTarget) is finer.
/// Rows keep their order.
std::vector<json::Value> keep_matching_rows(std::vector<json::Value> rows,
                                            std::span<const std::string> tag_ids,
                                            MatchScope scope);
/// The rows whose "kind" is the given text and whose "timeframe" is the given
/// integer, each only when given. Rows keep their order.
std::vector<json::Value> narrow_rows(std::vector<json::Value> rows,
                                     std::optional<std::string_view> kind,
                                     std::optional<int64_t> timeframe);

}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::ChartTagQuery> {
  using T = kovalin::local_db::ChartTagQuery;
  static constexpr std::string_view name = "ChartTagQuery";
  static constexpr auto fields = json::fields(
      json::defaulted("tag_ids", &T::tag_ids), json::defaulted("match_all", &T::match_all),
      json::defaulted("kind", &T::kind), json::defaulted("timeframe", &T::timeframe),
      json::defaulted("trade_date_from", &T::trade_date_from),
      json::defaulted("trade_date_to", &T::trade_date_to), json::defaulted("order", &T::order),
      json::defaulted("match", &T::match));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::local_db::ChartTagQuery>;

}  // namespace zu225_vavivavu::platform::json
