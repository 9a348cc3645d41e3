#pragma once
// Tagging rules ("タグ付けフィルター"): a day query, the days it looks at and
// which trading day receives the tag. A body is stored as JSON text in the
// rule table; a draft is validated against what the database holds before it
// is saved. Applying rules to days belongs to the tag-rule endpoints.
// Everything here is pure, so any thread may call it.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::day_rules {

using day_query::DayQuery;
using platform::result::Result;

/// The days a rule looks at.
struct RuleScope {
  /// "Mon" .. "Fri" exactly; empty means every weekday.
  std::vector<std::string> weekdays;
  /// "YYYY-MM-DD": the first trading day looked at.
  std::optional<std::string> from;
  /// When false, night-based columns of days whose night session is not
  /// linked with certainty are judged unavailable.
  bool include_quality_flagged = false;

  friend bool operator==(const RuleScope&, const RuleScope&) = default;
};

struct RuleBody {
  DayQuery query;
  RuleScope scope;
  /// The trading day that gets the tag, relative to the matching day:
  /// -1 the previous, 0 the day itself, 1 the next.
  int32_t offset = 0;

  /// Reads a stored body; "条件の形が違います: …" with the reader's message.
  static Result<RuleBody> parse(std::string_view text);
  /// Compact JSON; "条件を書き出せません: …" when a number cannot be written.
  static Result<std::string> to_json(const RuleBody& body);

  friend bool operator==(const RuleBody&, const RuleBody&) = default;
};

/// A rule as submitted for saving.
struct RuleDraft {
  std::string name;
  std::string tag_id;
  /// Only "day" is accepted.
  std::string target_kind;
  RuleBody body;
  /// Must be absent.
  std::optional<uint32_t> timeframe;
  /// The condition language version the client wrote.
  uint32_t condition_version = 0;

  friend bool operator==(const RuleDraft&, const RuleDraft&) = default;
};

/// What a draft is checked against, gathered from the database by the caller.
struct RuleContext {
  /// Ids of the existing chart tags.
  std::set<std::string> tags;
  /// fold_name of the other saved rules' names (an edited rule's own left out).
  std::set<std::string> taken_names;
  /// The condition version this program supports.
  uint32_t condition_version = kConditionVersion;

  static constexpr uint32_t kConditionVersion = 2;
};

/// A refusal, shown as its message alone.
struct RuleError {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const RuleError&, const RuleError&) = default;
};

inline constexpr size_t kMaxNameChars = 40;

/// The draft with its name trimmed and its body normalised, or the first
/// refusal. The draft itself is never changed.
std::expected<RuleDraft, RuleError> validate(const RuleDraft& draft, const RuleContext& context);

/// Checks and normalises a body alone (the last step of validate).
std::expected<RuleBody, RuleError> validate_body(const RuleBody& body);

/// `name` with A-Z turned into a-z and every other character unchanged: the
/// rule name column's NOCASE collation.
std::string fold_name(std::string_view name);

/// A date read as "%Y-%m-%d" with one- or two-digit month and day, written
/// back as "YYYY-MM-DD"; none when it does not read or is no calendar date.
std::optional<std::string> normalise_date(std::string_view text);

}  // namespace zu225_vavivavu::models::day_rules

namespace zu225_vavivavu::platform::json {

// clang-format off
template <>
struct Record<models::day_rules::RuleScope> {
  using T = models::day_rules::RuleScope;
  static constexpr std::string_view name = "RuleScope";
  static constexpr auto fields = json::fields(
      defaulted("from", &T::from).omit_if_none(),
      defaulted("weekdays", &T::weekdays).omit_if_empty(),
      defaulted("include_quality_flagged", &T::include_quality_flagged));
};

template <>
struct Record<models::day_rules::RuleBody> {
  using T = models::day_rules::RuleBody;
  static constexpr std::string_view name = "RuleBody";
  static constexpr auto fields = json::fields(
      required("query", &T::query),
      defaulted("scope", &T::scope),
      defaulted("offset", &T::offset).omit_if_zero());
};
// clang-format on

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<models::day_rules::RuleScope>;
extern template struct Compiled<models::day_rules::RuleBody>;

}  // namespace zu225_vavivavu::platform::json
