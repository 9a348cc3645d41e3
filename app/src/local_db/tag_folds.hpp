#pragma once
// What the tag search shares with the tag lists.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "local_db.hpp"

namespace kovalin::local_db {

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
