#pragma once
// Tag lists and the tag search. A tag entry is a JSON object (color, id, name,
// note, source, sources): one per tag of a target, the head's source and note
// from the manual assignment when there is one, "sources" every source met,
// the head's first. A tag list is ordered by the tags' sort order, then name
// without regard to ASCII case. Only visible assignments count.
//
// Then what the tag search shares with the tag lists.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace kovalin::local_db {

namespace json = zu225_vavivavu::platform::json;

/// Values bound to one statement of the tag lists; longer lists are read in
/// several statements.
inline constexpr size_t kTagListChunk = 500;

/// Target id to its tag list; a target without a visible tag has no key.
using TargetTagMap = std::unordered_map<std::string, json::Array>;

/// The folded tag lists of the given targets, at most 500 ids per statement.
Result<TargetTagMap> tags_by_target_id(Connection& conn,
                                       std::span<const std::string> target_ids);
/// "YYYY-MM-DD" of the trade dates whose day target shows a tag (`tag_id`
/// only, when given). Day-tf, range and bar targets do not count.
Result<std::set<std::string>> tagged_day_dates(Connection& conn,
                                               std::optional<std::string_view> tag_id);
/// The tag list of each date's day target, keyed by "YYYY-MM-DD". A date is
/// read with its hyphens removed as a decimal integer; a text that does not
/// read is skipped, and dates without a tagged day target have no key.
Result<std::map<std::string, json::Array>> tags_for_day_dates(
    Connection& conn, std::span<const std::string> dates);

/// One visible assignment as the tag lists read it.
struct TagPair {
  std::string target_id;
  std::string tag_id;
  std::string name;
  std::optional<std::string> color;
  std::string source;
  std::optional<std::string> note;
};

/// Folds the pairs, in their order, into one entry per (target, tag): the
/// first pair met gives the entry's source and note, later ones only add
/// their source to "sources" when it is not there yet.
TargetTagMap fold_tag_pairs(std::vector<TagPair> pairs);

/// "?,?,…,?" with `n` placeholders.
std::string placeholders(size_t n);

/// YYYYMMDD as "YYYY-MM-DD": the year with at least four digits, month and
/// day with two.
std::string trade_date_text(int64_t yyyymmdd);

}  // namespace kovalin::local_db
