// Chart tags and the targets they are attached to.

#include <string>

#include "local_db.hpp"
#include "local_db/chart_tag_targets.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/sql.hpp"
#include "local_db/store.hpp"
#include "local_db/trading_days.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;
namespace text = zu225_vavivavu::platform::text;

namespace {

// tag_from_row() reads these eight columns by position. The first count goes through the visible
// assignments, the second through all of them, and DISTINCT counts a target once however many rows
// attach the tag to it. Callers append a WHERE or ORDER BY that uses the alias t, starting with a
// space since the text here ends without one.
constexpr std::string_view kTagRecordQuery =
    "SELECT t.id, t.name, t.color, t.sort_order, t.created_at, t.updated_at, "
    "(SELECT COUNT(DISTINCT v.target_id) FROM chart_tag_visible_assignments AS v "
    "WHERE v.tag_id = t.id), "
    "(SELECT COUNT(DISTINCT a.target_id) FROM chart_tag_assignments AS a WHERE a.tag_id = t.id) "
    "FROM chart_tags AS t";

// The number of array elements the record's reader takes. It has to follow the record, or
// chart_tag_target_from_value() would cut arrays at the wrong place.
constexpr size_t kTargetArrayFields = 7;

Result<ChartTag> tag_from_row(const sql::Statement& stmt) {
  ChartTag tag;
  if (auto read = stmt.read(tag.id, tag.name, tag.color, tag.sort_order, tag.created_at,
                            tag.updated_at, tag.assignment_count, tag.total_assignment_count);
      !read) {
    return fail(std::move(read.error()));
  }
  return tag;
}

// A row that cannot be read fails the whole list, so a caller never takes a shortened list for the
// full one. The query text is joined by the callers from constants; values go through `params`.
Result<std::vector<ChartTag>> query_tags(Connection& conn, const std::string& sql,
                                         std::initializer_list<sql::Param> params) {
  auto stmt = sql::prepare(conn, sql, params);
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<ChartTag> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(std::move(row.error()));
    if (!*row) break;
    auto tag = tag_from_row(*stmt);
    if (!tag) return fail(std::move(tag.error()));
    out.push_back(std::move(*tag));
  }
  return out;
}

std::string trade_date_message(std::string_view date) {
  return "trade_date は YYYY-MM-DD で指定してください: " + std::string(date);
}

// A tag's bar time is written in twelve digits: a packed minute from year 1000.
bool valid_bar_time(int64_t v) {
  // The bound is the smallest twelve-digit number, and the second test checks the value as a
  // packed time. 99912312359, a minute of year 999, has eleven digits and is refused by the bound
  // alone, while 202401310900 goes on to the second test.
  return v >= 100'000'000'000 && zu225_vavivavu::platform::packed_time::is_valid_i12(v);
}

// An absent value becomes SQL NULL, both in the insert and in the IS comparisons of
// find_target_id().
sql::Param optional_integer(const std::optional<int64_t>& v) {
  if (!v) return nullptr;
  return *v;
}

/// The refusal when a bar time lies outside the day's sessions; nothing when
/// it lies inside or the day's span is not known.
Result<std::optional<std::string>> outside_trading_day(Connection& conn, const ChartTagTarget& t) {
  // Both bar times must be set, since they are dereferenced below without a test;
  // upsert_chart_tag_target() checks that before calling.
  auto stmt = sql::prepare(
      conn, "SELECT night_start, night_end, day_start, day_end FROM trading_days WHERE date = ?1",
      {std::string_view(t.trade_date)});
  // A day the table cannot tell about is not checked.
  if (!stmt) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  // A column that is NULL or cannot be read leaves its entry empty, and span_i12_of() is handed
  // the gap. Without a resulting span the target is let through unchecked.
  std::optional<std::string> times[4];
  for (int i = 0; i < 4; ++i) {
    auto v = stmt->optional_text(i);
    if (v) times[i] = std::move(*v);
  }
  const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // The views point into `times`, which therefore has to outlive this call.
  auto span = span_i12_of(view(times[0]), view(times[1]), view(times[2]), view(times[3]));
  if (!span) return std::nullopt;
  // Checking the two ends covers what lies between them. Packed times compare like the times
  // themselves, as the larger units stand in the higher digits, and both limits belong to the day:
  // with a span ending at 202401311545, that minute passes and 202401311546 is refused.
  for (int64_t v : {*t.start_i12, *t.end_i12}) {
    if (v < span->first || v > span->second) {
      return std::optional<std::string>("足の時刻 " + std::to_string(v) + " は取引日 " +
                                        t.trade_date + "（" + std::to_string(span->first) + "〜" +
                                        std::to_string(span->second) + "）の外です");
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ChartTagTarget> chart_tag_target_from_value(const json::Value& value) {
  // Read from a parsed value, an array longer than the record is refused for
  // its whole length, once the elements the record takes have been read.
  if (const json::Array* a = value.as_array(); a != nullptr && a->size() > kTargetArrayFields) {
    // For an array of nine, the first seven elements are read first, so a bad one among them is
    // the error reported. Only when they are all good does the answer become "invalid length 9".
    const json::Value head(
        json::Array(a->begin(), a->begin() + static_cast<std::ptrdiff_t>(kTargetArrayFields)));
    auto read = json::from_value<ChartTagTarget>(head);
    if (!read) return fail(read.error().text());
    return fail("invalid length " + std::to_string(a->size()) +
                ", expected fewer elements in array");
  }
  auto read = json::from_value<ChartTagTarget>(value);
  if (!read) return fail(read.error().text());
  return std::move(*read);
}

// Trimming comes before both tests: a name of blanks alone is refused as empty, and blanks around
// a name do not count towards the limit. The length is taken in characters, not bytes, so 日本株
// counts as 3 although it fills 9 bytes in UTF-8.
Result<std::string> normalize_tag_name(std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(name);
  if (trimmed.empty()) return fail("タグ名を入力してください");
  if (text::scalar_count(trimmed) > kMaxTagNameChars) {
    return fail("タグ名は " + std::to_string(kMaxTagNameChars) + " 文字までです");
  }
  return std::string(trimmed);
}

// Finds or creates. When a tag of that name exists it is returned as stored, and the given colour
// is ignored.
Result<ChartTag> create_chart_tag(Connection& conn, std::string_view name,
                                  std::optional<std::string_view> color) {
  auto normalized = normalize_tag_name(name);
  if (!normalized) return fail(std::move(normalized.error()));
  // NOCASE folds ASCII letters only: "Gap" finds "gap", but full-width Ａ and ａ remain two names.
  // update_chart_tag() compares the same way.
  auto existing =
      query_tags(conn, std::string(kTagRecordQuery) + " WHERE t.name = ?1 COLLATE NOCASE",
                 {std::string_view(*normalized)});
  if (!existing) return fail(std::move(existing.error()));
  if (!existing->empty()) return std::move(existing->front());

  // Places the new tag after the existing ones. On an empty table MAX is NULL, which becomes -1
  // and then 0; with orders 0, 1 and 4 the new one gets 5.
  auto order = sql::query_integer(conn, "SELECT COALESCE(MAX(sort_order), -1) + 1 FROM chart_tags");
  if (!order) return fail(std::move(order.error()));
  ChartTag tag;
  tag.id = new_uuid_v4();
  tag.name = std::move(*normalized);
  if (color) tag.color = std::string(*color);
  tag.sort_order = *order;
  tag.created_at = now_iso();
  tag.updated_at = tag.created_at;
  auto inserted = sql::execute(
      conn,
      "INSERT INTO chart_tags (id, name, color, sort_order, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {std::string_view(tag.id), std::string_view(tag.name), sql::text_or_null(tag.color),
       tag.sort_order, std::string_view(tag.created_at), std::string_view(tag.updated_at)});
  if (!inserted) return fail(std::move(inserted.error()));
  return tag;
}

// The two layers of `color` carry three requests: an empty outer optional leaves the colour alone,
// an empty inner one sets it to NULL, and a text stores that text. Each field given has its own
// UPDATE that also moves updated_at. With none given the call writes nothing and still returns
// true.
Result<bool> update_chart_tag(Connection& conn, std::string_view id,
                              std::optional<std::string_view> name,
                              std::optional<std::optional<std::string_view>> color,
                              std::optional<int64_t> sort_order) {
  // Asked before the new values are looked at, so an unknown id gives false even when the name
  // would be refused.
  auto exists = chart_tag_exists(conn, id);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return false;

  if (name) {
    auto normalized = normalize_tag_name(*name);
    if (!normalized) return fail(std::move(normalized.error()));
    // The tag itself is left out of the search; otherwise changing "gap" to "Gap" would collide
    // with its own row.
    auto others = sql::query_integer(
        conn, "SELECT COUNT(*) FROM chart_tags WHERE name = ?1 COLLATE NOCASE AND id <> ?2",
        {std::string_view(*normalized), id});
    if (!others) return fail(std::move(others.error()));
    if (*others > 0) return fail("同じ名前のタグがあります: " + *normalized);
    const std::string now = now_iso();
    auto r = sql::execute(conn, "UPDATE chart_tags SET name = ?1, updated_at = ?2 WHERE id = ?3",
                          {std::string_view(*normalized), std::string_view(now), id});
    if (!r) return fail(std::move(r.error()));
  }
  if (color) {
    const std::string now = now_iso();
    // Stays NULL when the inner optional is empty, which clears the stored colour.
    sql::Param value = nullptr;
    // A default-made view is still a colour text, never NULL.
    if (*color) value = (*color)->data() == nullptr ? std::string_view("") : **color;
    auto r = sql::execute(conn, "UPDATE chart_tags SET color = ?1, updated_at = ?2 WHERE id = ?3",
                          {value, std::string_view(now), id});
    if (!r) return fail(std::move(r.error()));
  }
  if (sort_order) {
    const std::string now = now_iso();
    auto r =
        sql::execute(conn, "UPDATE chart_tags SET sort_order = ?1, updated_at = ?2 WHERE id = ?3",
                     {*sort_order, std::string_view(now), id});
    if (!r) return fail(std::move(r.error()));
  }
  return true;
}

// Refuses while a tagging rule uses the tag, and names those rules in the message.
// delete_chart_tag_in() does not ask this question, so a caller going there directly has to settle
// it first.
Result<bool> delete_chart_tag(Connection& conn, std::string_view id) {
  auto rules = rules_using_tag(conn, id);
  if (!rules) return fail(std::move(rules.error()));
  if (!rules->empty()) {
    std::string names;
    for (const auto& [rule_id, rule_name] : *rules) {
      if (!names.empty()) names += "・";
      names += rule_name;
    }
    return fail("このタグはタグ付けフィルターが使っています（" + names +
                "）。消すとこのタグ付けフィルターも消えます");
  }
  // The transaction keeps the deletes in four tables together: the tag, its assignments, its
  // exclusions and the targets left over.
  return sql::transaction(conn, sql::Begin::Deferred,
                          [&]() -> Result<bool> { return delete_chart_tag_in(conn, id); });
}

// Opens no transaction. It expects to run inside the caller's, since outside one each statement
// would commit by itself and a failure could leave part of the work done.
Result<bool> delete_chart_tag_in(Connection& conn, std::string_view id) {
  auto removed = sql::execute(conn, "DELETE FROM chart_tags WHERE id = ?1", {id});
  if (!removed) return fail(std::move(removed.error()));
  // No row removed means there is no such tag, and the other tables are left alone.
  if (*removed == 0) return false;
  if (auto r = sql::execute(conn, "DELETE FROM chart_tag_assignments WHERE tag_id = ?1", {id});
      !r) {
    return fail(std::move(r.error()));
  }
  if (auto r = sql::execute(conn, "DELETE FROM chart_tag_exclusions WHERE tag_id = ?1", {id}); !r) {
    return fail(std::move(r.error()));
  }
  // Has to come last: a target counts as used while an assignment or exclusion names it. A target
  // that carried this tag alone goes now, one that also carries another tag stays.
  if (auto r = delete_orphan_targets(conn); !r) return fail(std::move(r.error()));
  return true;
}

// Tags sharing a sort_order are ordered by name.
Result<std::vector<ChartTag>> list_chart_tags(Connection& conn) {
  return query_tags(conn, std::string(kTagRecordQuery) + " ORDER BY t.sort_order, t.name", {});
}

Result<bool> chart_tag_exists(Connection& conn, std::string_view id) {
  auto count = sql::query_integer(conn, "SELECT COUNT(*) FROM chart_tags WHERE id = ?1", {id});
  if (!count) return fail(std::move(count.error()));
  return *count > 0;
}

Result<std::vector<std::pair<std::string, std::string>>> rules_using_tag(Connection& conn,
                                                                         std::string_view tag_id) {
  auto stmt = sql::prepare(
      conn, "SELECT id, name FROM chart_tag_rules WHERE tag_id = ?1 ORDER BY name COLLATE NOCASE",
      {tag_id});
  if (!stmt) return fail(std::move(stmt.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    std::pair<std::string, std::string> rule;
    auto more = stmt->next(rule.first, rule.second);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.push_back(std::move(rule));
  }
  return out;
}

// A range that starts and ends on the same bar, say 202401310900 to 202401310900, is the same
// thing as that bar. Because find_target_id() compares the kind, leaving it as "range" would give
// one bar two stored targets.
ChartTagTarget normalize_tag_target(const ChartTagTarget& target) {
  ChartTagTarget out = target;
  if (out.kind == "range" && out.start_i12 && out.end_i12 && *out.start_i12 == *out.end_i12) {
    out.kind = "bar";
  }
  return out;
}

// Returns the refusal, or nothing when the target is acceptable. It looks at the target's own
// fields and reads no table; whether the bar times fall within the trading day is checked later by
// outside_trading_day(). Each kind allows an exact set of fields, and one too many is refused just
// as one missing is.
std::optional<std::string> validate_target(const ChartTagTarget& t) {
  // Tested before the kind, so a bad date is the message given even when the kind is unknown too.
  if (!ymd_to_i8(t.trade_date)) return trade_date_message(t.trade_date);
  if (t.kind == "day") {
    if (t.timeframe || t.start_i12 || t.end_i12) {
      return "day は timeframe / start_i12 / end_i12 を持てません";
    }
    return std::nullopt;
  }
  if (t.kind == "day_tf") {
    if (!t.timeframe) return "day_tf は timeframe が要ります";
    if (*t.timeframe < 1) return "時間足は 1 以上です: " + std::to_string(*t.timeframe);
    if (t.start_i12 || t.end_i12) return "day_tf は start_i12 / end_i12 を持てません";
    return std::nullopt;
  }
  if (t.kind == "range" || t.kind == "bar") {
    if (!t.timeframe) return t.kind + " は timeframe が要ります";
    if (*t.timeframe < 1) return "時間足は 1 以上です: " + std::to_string(*t.timeframe);
    if (!t.start_i12 || !t.end_i12) return t.kind + " は start_i12 / end_i12 が要ります";
    // Each end is checked as a time before the two are compared, so the comparisons below deal
    // with well-formed values.
    for (int64_t v : {*t.start_i12, *t.end_i12}) {
      if (!valid_bar_time(v)) {
        return "足の開始時刻は YYYYMMDDHHMM（12 桁）で指定してください: " + std::to_string(v);
      }
    }
    // A "bar" has passed this test with equal ends, so the order test below can refuse only a
    // "range".
    if (t.kind == "bar" && *t.start_i12 != *t.end_i12) {
      return "bar は start_i12 と end_i12 が同じでなければなりません";
    }
    if (*t.end_i12 < *t.start_i12) return "start_i12 は end_i12 以下でなければなりません";
    return std::nullopt;
  }
  return "知らない kind です: " + t.kind;
}

// IS is used for the optional columns because in SQL NULL = NULL is not true. With "=" a "day"
// target, which has no timeframe or bar times, would never be found and would be inserted again on
// each call. The snapshot and data version are not part of the identity.
Result<std::optional<std::string>> find_target_id(Connection& conn, const ChartTagTarget& t,
                                                  int64_t trade_date_i) {
  std::string id;
  auto found = sql::query_row(conn,
                              "SELECT id FROM chart_tag_targets WHERE kind = ?1 AND trade_date_i = "
                              "?2 AND timeframe IS ?3 AND start_i12 IS ?4 AND end_i12 IS ?5",
                              {std::string_view(t.kind), trade_date_i,
                               optional_integer(t.timeframe), optional_integer(t.start_i12),
                               optional_integer(t.end_i12)},
                              id);
  if (!found) return fail(std::move(found.error()));
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(id));
}

// The steps depend on their order: normalizing settles the kind that the validation and lookup
// see, validation ensures that the fields fit the kind, and the trading-day check comes before
// anything is written. The result is the id of the row found or made.
Result<std::string> upsert_chart_tag_target(Connection& conn, const ChartTagTarget& target) {
  const ChartTagTarget t = normalize_tag_target(target);
  if (auto message = validate_target(t)) return fail(std::move(*message));
  // validate_target() has already tested the date; it is converted again here for the number that
  // the lookup and insert store and compare.
  const std::optional<int64_t> trade_date_i = ymd_to_i8(t.trade_date);
  if (!trade_date_i) return fail(trade_date_message(t.trade_date));

  // "day" and "day_tf" targets carry no bar times and skip this check.
  if (t.start_i12 && t.end_i12) {
    auto outside = outside_trading_day(conn, t);
    if (!outside) return fail(std::move(outside.error()));
    if (*outside) return fail(std::move(**outside));
  }

  // A failed lookup is answered like a missing row: the insert then either
  // makes the row or fails on the database's own error.
  auto found = find_target_id(conn, t, *trade_date_i);
  if (found && *found) {
    // The first snapshot stored is kept: the UPDATE's condition fills a NULL or empty one and
    // otherwise matches no row. The data version is written in the same statement so that it
    // belongs to the snapshot beside it. A target given without a snapshot changes neither.
    if (t.snapshot_json && !t.snapshot_json->empty()) {
      auto r = sql::execute(conn,
                            "UPDATE chart_tag_targets SET snapshot_json = ?1, data_version = ?2 "
                            "WHERE id = ?3 AND (snapshot_json IS NULL OR snapshot_json = '')",
                            {std::string_view(*t.snapshot_json), sql::text_or_null(t.data_version),
                             std::string_view(**found)});
      if (!r) return fail(std::move(r.error()));
    }
    return std::move(**found);
  }

  const std::string id = new_uuid_v4();
  const std::string now = now_iso();
  // An absent snapshot is stored as an empty text. The UPDATE above takes that for unfilled, so a
  // later call with the same identity can still supply one.
  auto inserted = sql::execute(
      conn,
      "INSERT INTO chart_tag_targets (id, kind, trade_date_i, timeframe, start_i12, end_i12, "
      "snapshot_json, data_version, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {std::string_view(id), std::string_view(t.kind), *trade_date_i, optional_integer(t.timeframe),
       optional_integer(t.start_i12), optional_integer(t.end_i12),
       t.snapshot_json ? std::string_view(*t.snapshot_json) : std::string_view(""),
       sql::text_or_null(t.data_version), std::string_view(now)});
  if (!inserted) return fail(std::move(inserted.error()));
  return id;
}

Result<void> delete_orphan_targets(Connection& conn) {
  // A target stays while either table names it, so one that is merely excluded from a tag is kept.
  // A row just made by upsert_chart_tag_target() has neither yet and would be removed by this, so
  // the assignment or exclusion has to be written before the sweep runs.
  auto r = sql::execute(conn,
                        "DELETE FROM chart_tag_targets WHERE id NOT IN "
                        "(SELECT target_id FROM chart_tag_assignments) AND id NOT IN "
                        "(SELECT target_id FROM chart_tag_exclusions)");
  if (!r) return fail(std::move(r.error()));
  return {};
}

}  // namespace kovalin::local_db
