#pragma once
// What the tagging-rule endpoints read and write around a rule besides its
// row: the day counts of its tag and the time it was last applied.

#include <cstdint>
#include <string_view>

#include "local_db.hpp"

namespace kovalin::local_db {

/// Visible assignments and exclusions of the tag on day targets, whatever
/// their source.
struct TagDayCounts {
  int64_t days = 0;
  int64_t excluded = 0;
};

/// The counts of the tag; a count whose statement fails is 0.
TagDayCounts tag_day_counts(Connection& conn, std::string_view tag_id);

/// Sets the rule's last_applied_at to the current UTC time; true when a row
/// changed.
Result<bool> mark_rule_applied(Connection& conn, std::string_view rule_id);

}  // namespace kovalin::local_db
