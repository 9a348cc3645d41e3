// The tag search: targets found by tags and trade dates, the match-all filter
// across the targets of a day, and the narrowing by kind and timeframe.

#include <compare>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "local_db.hpp"
#include "local_db/sql.hpp"
#include "local_db/tag_folds.hpp"
#include "local_db/tag_search.hpp"
#include "local_db/trading_days.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

namespace {

/// A found target as the search answers it; its tags are filled in once the
/// targets are known, and the filters read it by member.
struct FoundTarget {
  std::string created_at;
  std::optional<std::string> data_version;
  std::optional<int64_t> end_i12;
  std::string kind;
  std::string snapshot_json;
  std::string snapshot_state;
  std::optional<int64_t> start_i12;
  json::Array tags;
  std::string target_id;
  std::optional<int64_t> timeframe;
  std::string trade_date;
  int64_t trade_date_i = 0;
};

}  // namespace
}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::FoundTarget> {
  using T = kovalin::local_db::FoundTarget;
  static constexpr std::string_view name = "FoundTarget";
  // The filters read "kind", "timeframe", "target_id", "tags" and "trade_date_i" back by these
  // keys. A key renamed only here would compile and read as missing there.
  static constexpr auto fields = json::fields(
      required("created_at", &T::created_at), optional("data_version", &T::data_version),
      optional("end_i12", &T::end_i12), required("kind", &T::kind),
      required("snapshot_json", &T::snapshot_json), required("snapshot_state", &T::snapshot_state),
      optional("start_i12", &T::start_i12), required("tags", &T::tags),
      required("target_id", &T::target_id), optional("timeframe", &T::timeframe),
      required("trade_date", &T::trade_date), required("trade_date_i", &T::trade_date_i));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::local_db {

namespace {

constexpr std::string_view kKinds[] = {"day", "day_tf", "range", "bar"};

std::string date_message(std::string_view text) {
  return "日付は YYYY-MM-DD で指定してください: " + std::string(text);
}

/// The first occurrence of each id, in request order.
std::vector<std::string_view> distinct_ids(std::span<const std::string> ids) {
  // The views look into the caller's strings, so the result must not outlive ids. The ids b, a, b
  // give b, a.
  std::vector<std::string_view> out;
  std::unordered_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

/// An integer member that fits a signed 64-bit value.
std::optional<int64_t> integer_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  if (v == nullptr) return std::nullopt;
  // The value keeps non-negative and negative numbers apart, so both forms are asked for. An
  // unsigned value above the signed maximum counts as missing instead of wrapping to a negative
  // one.
  if (const uint64_t* u = v->as_u64()) {
    if (*u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*u);
  }
  if (const int64_t* n = v->as_negative_i64()) return *n;
  return std::nullopt;
}

const std::string* text_of(const json::Value& row, std::string_view key) {
  const json::Value* v = row.find(key);
  return v != nullptr ? v->as_string() : nullptr;
}

/// Higher is finer.
int kind_rank(const std::string* kind) {
  // A missing or unknown kind ranks as "day", the coarsest.
  if (kind == nullptr) return 0;
  if (*kind == "day_tf") return 1;
  if (*kind == "range") return 2;
  if (*kind == "bar") return 3;
  return 0;
}

Result<json::Value> result_row(const sql::Statement& stmt) {
  std::string id;
  std::string kind;
  int64_t date = 0;
  std::optional<int64_t> timeframe;
  std::optional<int64_t> start;
  std::optional<int64_t> end;
  std::string snapshot;
  std::optional<std::string> version;
  std::string created;
  // The arguments follow the SELECT list of search_chart_tag_targets, so both must change
  // together.
  if (auto read = stmt.read(id, kind, date, timeframe, start, end, snapshot, version, created);
      !read) {
    return fail(std::move(read.error()));
  }

  FoundTarget o;
  o.created_at = std::move(created);
  o.data_version = std::move(version);
  o.end_i12 = end;
  o.kind = std::move(kind);
  // Must come before the next line, which moves snapshot away.
  o.snapshot_state = snapshot.empty() ? "none" : "stored";
  o.snapshot_json = std::move(snapshot);
  o.start_i12 = start;
  o.target_id = std::move(id);
  o.timeframe = timeframe;
  o.trade_date = trade_date_text(date);
  o.trade_date_i = date;
  return json::to_value(o);
}

/// What the match-all filter reads of a row.
struct Facts {
  int rank = 0;
  std::optional<int64_t> timeframe;
  std::string_view target_id;
  /// Positions in the requested list of the requested tags the row shows.
  std::vector<uint32_t> tags;
  // -1 also stands for a row without a readable date, so such rows share one day.
  int64_t trade_date = -1;
};

struct GroupKey {
  int64_t trade_date = 0;
  // Keeps a missing timeframe apart from a timeframe of 0.
  bool has_timeframe = false;
  int64_t timeframe = 0;
  std::string_view target_id;

  auto operator<=>(const GroupKey&) const = default;
};

}  // namespace

Result<MatchScope> MatchScope::parse(std::optional<std::string_view> text) {
  if (!text || text->empty() || *text == "same_day") return MatchScope{Kind::SameDay};
  if (*text == "same_tf") return MatchScope{Kind::SameTf};
  if (*text == "same_target") return MatchScope{Kind::SameTarget};
  return fail("match は same_day / same_tf / same_target のどれかです: " + std::string(*text));
}

// An empty optional means that the query is good; otherwise the text is the first problem met, in
// the order match, dates, kind, timeframe, order.
std::optional<std::string> validate_chart_tag_query(const ChartTagQuery& query) {
  if (auto scope = MatchScope::parse(query.match); !scope) return std::move(scope.error());
  for (const auto* date : {&query.trade_date_from, &query.trade_date_to}) {
    if (*date && !ymd_to_i8(**date)) return date_message(**date);
  }
  if (query.kind) {
    bool known = false;
    for (std::string_view k : kKinds) known = known || *query.kind == k;
    if (!known) {
      std::string message = "kind は ";
      for (size_t i = 0; i < std::size(kKinds); ++i) {
        if (i > 0) message += " / ";
        message += kKinds[i];
      }
      return message + " のどれかです: " + *query.kind;
    }
  }
  if (query.timeframe && *query.timeframe < 1) {
    return "timeframe は 1 以上です: " + std::to_string(*query.timeframe);
  }
  // An empty order passes and then works like "newest", because the search tests for "oldest"
  // alone.
  if (query.order && !query.order->empty() && *query.order != "newest" &&
      *query.order != "oldest") {
    return "order は newest / oldest のどちらかです: " + *query.order;
  }
  return std::nullopt;
}

// Runs in a fixed order: one statement finds the targets, tags_by_target_id adds their tag lists,
// keep_matching_rows applies match-all, and narrow_rows comes last. Kind and timeframe cannot move
// into the statement: a coarser row that they would drop may supply a tag to a row that stays.
Result<std::vector<json::Value>> search_chart_tag_targets(Connection& conn,
                                                          const ChartTagQuery& query) {
  std::string statement =
      "SELECT t.id, t.kind, t.trade_date_i, t.timeframe, t.start_i12, t.end_i12, "
      "t.snapshot_json, t.data_version, t.created_at FROM chart_tag_targets t";
  // Each condition with a "?" needs its value appended to params at the same time, because the
  // values are bound by position.
  std::vector<std::string> conditions;
  std::vector<sql::Param> params;

  const std::vector<std::string_view> tag_ids = distinct_ids(query.tag_ids);
  if (tag_ids.empty()) {
    conditions.emplace_back("t.id IN (SELECT target_id FROM chart_tag_visible_assignments)");
  } else {
    // At least one of the tags here; whether all of them match is judged
    // later, across the targets of a day.
    conditions.push_back(
        "t.id IN (SELECT a.target_id FROM chart_tag_visible_assignments a WHERE a.tag_id IN (" +
        placeholders(tag_ids.size()) +
        ") GROUP BY a.target_id HAVING COUNT(DISTINCT a.tag_id) >= ?)");
    for (std::string_view id : tag_ids) params.emplace_back(id);
    params.emplace_back(int64_t{1});
  }
  for (const auto& [date, op] : {std::pair{&query.trade_date_from, ">="},
                                 std::pair{&query.trade_date_to, "<="}}) {
    if (!*date) continue;
    auto value = ymd_to_i8(**date);
    if (!value) return fail(date_message(**date));
    conditions.push_back(std::string("t.trade_date_i ") + op + " ?");
    params.emplace_back(*value);
  }
  // The tag branch above adds a condition in both cases, so WHERE is never left without one.
  statement += " WHERE ";
  for (size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) statement += " AND ";
    statement += conditions[i];
  }

  auto scope = MatchScope::parse(query.match);
  if (!scope) return fail(std::move(scope.error()));

  const std::string_view dir = query.order && *query.order == "oldest" ? "ASC" : "DESC";
  // All columns run in the same direction, which makes "oldest" the exact reverse of "newest"; the
  // id settles ties, and COALESCE sorts a missing start or timeframe as 0.
  for (std::string_view column : {" ORDER BY t.trade_date_i ", ", COALESCE(t.start_i12, 0) ",
                                  ", t.kind ", ", COALESCE(t.timeframe, 0) ", ", t.id "}) {
    statement += column;
    statement += dir;
  }

  std::vector<json::Value> rows;
  std::vector<std::string> target_ids;
  {
    // The inner block ends this statement before the tag lists are read on the same connection.
    auto stmt = sql::prepare(conn, statement, params);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      auto more = stmt->step();
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      auto row = result_row(*stmt);
      if (!row) return fail(std::move(row.error()));
      target_ids.push_back(*text_of(*row, "target_id"));
      rows.push_back(std::move(*row));
    }
  }

  auto tags = tags_by_target_id(conn, target_ids);
  if (!tags) return fail(std::move(tags.error()));
  for (size_t i = 0; i < rows.size(); ++i) {
    // A target without an entry keeps the empty array from result_row. A list can be moved out
    // because the statement returns each target once.
    if (auto found = tags->find(target_ids[i]); found != tags->end()) {
      (*rows[i].as_object())["tags"] = json::Value(std::move(found->second));
    }
  }

  // With one tag the statement has already decided the match, so all rows that show it go on to
  // narrow_rows, coarse and fine alike.
  if (query.match_all && tag_ids.size() > 1) {
    const std::vector<std::string> distinct(tag_ids.begin(), tag_ids.end());
    rows = keep_matching_rows(std::move(rows), distinct, *scope);
  }
  return narrow_rows(std::move(rows), query.kind, query.timeframe);
}

// A row passes when its own wanted tags, together with those of equally coarse or coarser rows of
// the same day and scope, cover the whole list; then only the finest passing rows of each group
// stay. With A on a day row and B on a bar row under SameDay, the bar row borrows A and stays,
// while the day row may not borrow B and goes.
std::vector<json::Value> keep_matching_rows(std::vector<json::Value> rows,
                                            std::span<const std::string> tag_ids,
                                            MatchScope scope) {
  std::unordered_map<std::string_view, uint32_t> wanted;
  // The size is taken before the insertion, so ids get 0, 1, 2 and so on; a repeated id is not
  // inserted and leaves no gap.
  for (const std::string& id : tag_ids) wanted.emplace(id, static_cast<uint32_t>(wanted.size()));
  const size_t needed = wanted.size();

  std::vector<Facts> facts(rows.size());
  std::unordered_map<int64_t, std::vector<size_t>> rows_of_date;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json::Value& row = rows[i];
    Facts& f = facts[i];
    f.rank = kind_rank(text_of(row, "kind"));
    f.timeframe = integer_of(row, "timeframe");
    if (const std::string* id = text_of(row, "target_id")) f.target_id = *id;
    if (const json::Value* list = row.find("tags"); list != nullptr && list->as_array()) {
      for (const json::Value& entry : *list->as_array()) {
        const std::string* id = text_of(entry, "id");
        if (id == nullptr) continue;
        auto at = wanted.find(*id);
        if (at == wanted.end()) continue;
        bool held = false;
        for (uint32_t t : f.tags) held = held || t == at->second;
        if (!held) f.tags.push_back(at->second);
      }
    }
    f.trade_date = integer_of(row, "trade_date_i").value_or(-1);
    rows_of_date[f.trade_date].push_back(i);
  }

  auto in_scope = [&](const Facts& i, const Facts& j) {
    switch (scope.kind) {
      case MatchScope::Kind::SameDay:
        return true;
      case MatchScope::Kind::SameTf:
        // A row without a timeframe fits each one: a day row lends its tags to rows of timeframe 5
        // and of 15, but those two do not lend to each other.
        return !i.timeframe || !j.timeframe || *i.timeframe == *j.timeframe;
      case MatchScope::Kind::SameTarget:
        return i.target_id == j.target_id;
    }
    return false;
  };
  auto group_of = [&](const Facts& f) {
    GroupKey key;
    key.trade_date = f.trade_date;
    // Rows of timeframe 5 and 15 on one day form separate groups, and rows without a timeframe
    // form a third, so under SameTf a fine row displaces coarser ones only within its own
    // timeframe.
    if (scope.kind == MatchScope::Kind::SameTf && f.timeframe) {
      key.has_timeframe = true;
      key.timeframe = *f.timeframe;
    }
    if (scope.kind == MatchScope::Kind::SameTarget) key.target_id = f.target_id;
    return key;
  };

  // stamp[t] == i + 1: tag t is supplied to row i.
  std::vector<size_t> stamp(needed, 0);
  std::vector<char> candidate(rows.size(), 0);
  // Holds passing rows only: a bar row that misses a tag does not push out a range row that has
  // them all.
  std::map<GroupKey, int> finest;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Facts& f = facts[i];
    // A row with none of the wanted tags is not kept, even when others of its day cover the list.
    if (f.tags.empty()) continue;
    size_t supplied = 0;
    auto supply = [&](const Facts& from) {
      for (uint32_t t : from.tags) {
        // Row i marks with i + 1, so the initial 0 belongs to no row and marks of earlier rows
        // count as unset without clearing the table.
        if (stamp[t] != i + 1) {
          stamp[t] = i + 1;
          ++supplied;
        }
      }
    };
    supply(f);
    for (size_t j : rows_of_date[f.trade_date]) {
      if (supplied == needed) break;
      // Tags flow from coarse to fine or between equal ranks; a bar row never lends to a day row.
      if (j == i || facts[j].rank > f.rank || !in_scope(f, facts[j])) continue;
      supply(facts[j]);
    }
    if (supplied != needed) continue;
    candidate[i] = 1;
    auto [at, inserted] = finest.emplace(group_of(f), f.rank);
    if (!inserted && f.rank > at->second) at->second = f.rank;
  }

  // Decided for every row before any row moves: the facts and the group keys
  // look into the rows' texts.
  std::vector<char> keep(rows.size(), 0);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!candidate[i]) continue;
    auto group = finest.find(group_of(facts[i]));
    // Rows that share the finest rank of their group all stay.
    keep[i] = group != finest.end() && group->second == facts[i].rank;
  }
  std::vector<json::Value> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (keep[i]) out.push_back(std::move(rows[i]));
  }
  return out;
}

std::vector<json::Value> narrow_rows(std::vector<json::Value> rows,
                                     std::optional<std::string_view> kind,
                                     std::optional<int64_t> timeframe) {
  std::vector<json::Value> out;
  out.reserve(rows.size());
  for (json::Value& row : rows) {
    if (kind) {
      const std::string* k = text_of(row, "kind");
      if (k == nullptr || *k != *kind) continue;
    }
    // Compares two optionals, so a row without a timeframe differs from each wanted one and is
    // dropped.
    if (timeframe && integer_of(row, "timeframe") != timeframe) continue;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace kovalin::local_db
