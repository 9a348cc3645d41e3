// Folded tag lists of targets and of trade days.

#include "local_db/tag_folds.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "local_db/sql.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::local_db {

using zu225_vavivavu::platform::result::fail;

namespace {

/// A tag of a target as the tag lists show it: the first assignment's source
/// and note, and every source it has.
struct TagEntry {
  // fold_tag_pairs fills this struct by position, so the member order matters: swapping two
  // members of the same type, such as id and name, would still compile and mix up their texts.
  std::optional<std::string> color;
  std::string id;
  std::string name;
  std::optional<std::string> note;
  std::string source;
  std::vector<std::string> sources;
};

}  // namespace
}  // namespace kovalin::local_db

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::local_db::TagEntry> {
  using T = kovalin::local_db::TagEntry;
  static constexpr std::string_view name = "TagEntry";
  // fold_tag_pairs finds entries again by the keys "id" and "sources", so a key renamed here must
  // be renamed there too.
  static constexpr auto fields = json::fields(
      optional("color", &T::color), required("id", &T::id), required("name", &T::name),
      optional("note", &T::note), required("source", &T::source), required("sources", &T::sources));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::local_db {

namespace {

/// A decimal integer with an optional leading "+" and no overflow.
std::optional<int64_t> parse_i64(std::string_view s) {
  // Only one sign is taken off: "+5" reads as 5, while "++5" and "-5" fail the digit test below. A
  // lone "+" leaves an empty text and fails as well.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int64_t d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With the maximum
    // 9223372036854775807 and the digit 7 the bound is 922337203685477580, so the maximum itself
    // still reads; with the digit 8 the bound drops by one and the same v is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The bare question marks take their numbers from their place in the statement, so callers must
// bind values in the order of the text. Three give "?,?,?" and zero gives an empty text.
std::string placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += '?';
  }
  return out;
}

std::string trade_date_text(int64_t yyyymmdd) {
  char buf[64];
  // Integer division cuts the number apart: 20240105 gives 2024, then 202401 % 100 = 1, then 5,
  // hence "2024-01-05". The parts are not checked against the calendar.
  std::snprintf(buf, sizeof buf, "%04" PRId64 "-%02" PRId64 "-%02" PRId64, yyyymmdd / 10000,
                (yyyymmdd / 100) % 100, yyyymmdd % 100);
  return buf;
}

// A list grows by one entry at the first pair of a tag, so the order of the pairs decides the
// order of the list. For one target and tag, pairs with the sources "manual", "x", "x" give the
// source "manual" and the sources "manual" and "x".
TargetTagMap fold_tag_pairs(std::vector<TagPair> pairs) {
  TargetTagMap out;
  for (TagPair& p : pairs) {
    json::Array& list = out[p.target_id];
    json::Value* entry = nullptr;
    for (json::Value& e : list) {
      const json::Value* id = e.find("id");
      if (id != nullptr && id->as_string() != nullptr && *id->as_string() == p.tag_id) {
        entry = &e;
        break;
      }
    }
    if (entry == nullptr) {
      TagEntry e{std::move(p.color), std::move(p.tag_id), std::move(p.name), std::move(p.note),
                 p.source,           {p.source}};
      list.push_back(json::to_value(e));
      continue;
    }
    // The pointers need no null test: each entry in the list was built above from a TagEntry,
    // which carries "sources" as an array.
    json::Array* sources = (*entry->as_object())["sources"].as_array();
    bool seen = false;
    for (const json::Value& s : *sources) {
      if (s.as_string() != nullptr && *s.as_string() == p.source) {
        seen = true;
        break;
      }
    }
    if (!seen) sources->emplace_back(std::move(p.source));
  }
  return out;
}

Result<TargetTagMap> tags_by_target_id(Connection& conn,
                                       std::span<const std::string> target_ids) {
  if (target_ids.empty()) return TargetTagMap();
  std::vector<TagPair> pairs;
  std::vector<sql::Param> params;
  // 1200 ids are read as 500, 500 and 200. All rows of one target come from the same statement, so
  // its ORDER BY also holds inside each list. An id repeated in a later chunk repeats its pairs,
  // and the fold drops them as sources already seen.
  for (size_t first = 0; first < target_ids.size(); first += kTagListChunk) {
    const size_t n = std::min(kTagListChunk, target_ids.size() - first);
    // The manual assignment heads its tag's entry; among the others the
    // smaller source text, then the older one.
    const std::string query =
        "SELECT a.target_id, g.id, g.name, g.color, a.source, a.note "
        "FROM chart_tag_visible_assignments a JOIN chart_tags g ON g.id = a.tag_id "
        "WHERE a.target_id IN (" +
        placeholders(n) +
        ") ORDER BY g.sort_order, g.name, CASE a.source WHEN 'manual' THEN 0 ELSE 1 END, "
        "a.source, a.created_at";
    params.clear();
    for (size_t i = first; i < first + n; ++i) params.emplace_back(std::string_view(target_ids[i]));
    auto stmt = sql::prepare(conn, query, params);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      TagPair p;
      auto more = stmt->next(p.target_id, p.tag_id, p.name, p.color, p.source, p.note);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      pairs.push_back(std::move(p));
    }
  }
  return fold_tag_pairs(std::move(pairs));
}

Result<std::set<std::string>> tagged_day_dates(Connection& conn,
                                               std::optional<std::string_view> tag_id) {
  constexpr std::string_view kAll =
      "SELECT DISTINCT t.trade_date_i FROM chart_tag_visible_assignments a "
      "JOIN chart_tag_targets t ON t.id = a.target_id WHERE t.kind = 'day'";
  constexpr std::string_view kOfTag =
      "SELECT DISTINCT t.trade_date_i FROM chart_tag_visible_assignments a "
      "JOIN chart_tag_targets t ON t.id = a.target_id WHERE t.kind = 'day' AND a.tag_id = ?1";
  auto stmt = tag_id ? sql::prepare(conn, kOfTag, {*tag_id}) : sql::prepare(conn, kAll);
  if (!stmt) return fail(std::move(stmt.error()));
  std::set<std::string> out;
  for (;;) {
    int64_t date = 0;
    auto more = stmt->next(date);
    if (!more) return fail(std::move(more.error()));
    if (!*more) break;
    out.insert(trade_date_text(date));
  }
  return out;
}

Result<std::map<std::string, json::Array>> tags_for_day_dates(
    Connection& conn, std::span<const std::string> dates) {
  std::vector<int64_t> wanted;
  wanted.reserve(dates.size());
  for (const std::string& d : dates) {
    std::string digits;
    digits.reserve(d.size());
    // "2024-01-05" and "20240105" both become 20240105, but "2024-1-5" becomes 202415 and so does
    // not name that day.
    for (char c : d) {
      if (c != '-') digits += c;
    }
    if (auto v = parse_i64(digits)) wanted.push_back(*v);
  }

  std::vector<std::string> target_ids;
  std::unordered_map<std::string, std::string> date_of;
  std::vector<sql::Param> params;
  for (size_t first = 0; first < wanted.size(); first += kTagListChunk) {
    const size_t n = std::min(kTagListChunk, wanted.size() - first);
    const std::string query =
        "SELECT id, trade_date_i FROM chart_tag_targets WHERE kind = 'day' AND trade_date_i IN (" +
        placeholders(n) + ")";
    params.clear();
    for (size_t i = first; i < first + n; ++i) params.emplace_back(wanted[i]);
    auto stmt = sql::prepare(conn, query, params);
    if (!stmt) return fail(std::move(stmt.error()));
    for (;;) {
      std::string id;
      int64_t date = 0;
      auto more = stmt->next(id, date);
      if (!more) return fail(std::move(more.error()));
      if (!*more) break;
      // A date given twice (with and without hyphens) names its target twice.
      if (date_of.emplace(id, trade_date_text(date)).second) target_ids.push_back(std::move(id));
    }
  }

  auto tags = tags_by_target_id(conn, target_ids);
  if (!tags) return fail(std::move(tags.error()));
  std::map<std::string, json::Array> out;
  // The lists come back keyed by target id; date_of leads from there to the date text, which is
  // built from the stored number and not from the caller's spelling.
  for (auto& [target_id, list] : *tags) {
    if (auto d = date_of.find(target_id); d != date_of.end()) out[d->second] = std::move(list);
  }
  return out;
}

}  // namespace kovalin::local_db
