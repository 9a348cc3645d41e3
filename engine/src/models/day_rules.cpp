/*
 * Reads, writes and checks the rules that tag trading days. RuleBody::parse judges only the shape
 * of the JSON, so a parsed body still has to pass validate_body before its content can be relied
 * on. validate takes a whole draft: it tests the name, version and tag against the context, then
 * hands the body to validate_body, which has day_query::validate normalise the query. Both leave
 * their argument unchanged and return either a corrected copy or the first error found.
 */
#include "zu225_vavivavu/models/day_rules.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::models::day_rules {

namespace json = platform::json;

namespace {

// The weekday words of the catalogue's weekday column.
constexpr std::string_view kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri"};

std::unexpected<RuleError> refuse(std::string message) {
  return std::unexpected(RuleError{std::move(message)});
}

bool finite_numbers(const DayQuery& query) {
  for (const auto& group : query.groups) {
    for (const auto& c : group.conditions) {
      if ((c.min && !std::isfinite(*c.min)) || (c.max && !std::isfinite(*c.max))) return false;
    }
  }
  return true;
}

// Reads 1 to `max_digits` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t max_digits) {
  // Moves pos past the digits it takes and stops at the limit. With a limit of 2, "123" gives 12
  // and leaves pos on the 3, where the caller's test for a hyphen or the end then fails. The
  // limits used here, 2 and 4, keep the int from overflowing.
  int v = 0;
  size_t n = 0;
  while (pos < s.size() && n < max_digits && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

}  // namespace

Result<RuleBody> RuleBody::parse(std::string_view text) {
  auto body = json::from_text<RuleBody>(text);
  if (!body) return platform::result::fail("条件の形が違います: " + body.error().text());
  return *std::move(body);
}

Result<std::string> RuleBody::to_json(const RuleBody& body) {
  // The writer puts null for a number that is not finite, which would read
  // back as a different condition: refuse rather than store it.
  if (!finite_numbers(body.query)) {
    return platform::result::fail("条件を書き出せません: 有限でない数は書けません");
  }
  return json::to_text(body);
}

// Folds ASCII letters only. The bytes of other UTF-8 characters lie outside A to Z and pass
// unchanged. The taken names in the context must be folded the same way, or the duplicate test
// misses them.
std::string fold_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<std::string> normalise_date(std::string_view text) {
  size_t pos = 0;
  const auto y = digits(text, pos, 4);
  if (!y || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  const auto m = digits(text, pos, 2);
  if (!m || pos >= text.size() || text[pos] != '-') return std::nullopt;
  ++pos;
  const auto d = digits(text, pos, 2);
  // Nothing may follow the day, so a date with a time behind it is refused.
  if (!d || pos != text.size()) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{*y},
                                        std::chrono::month{static_cast<unsigned>(*m)},
                                        std::chrono::day{static_cast<unsigned>(*d)}};
  // Digits alone do not make a date: 2024-02-30 is refused here. The text is then padded, so
  // 2024-2-5 becomes 2024-02-05 and comparing such texts as strings also orders them by date.
  if (!ymd.ok()) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", *y, *m, *d);
  return std::string(buf);
}

std::expected<RuleBody, RuleError> validate_body(const RuleBody& body) {
  for (const auto& group : body.query.groups) {
    for (const auto& c : group.conditions) {
      if (c.kind != "column") return refuse("タグ付けフィルターに使えない条件の種類です: " + c.kind);
    }
  }
  if (body.offset < -1 || body.offset > 1) {
    return refuse("対象日は 前の取引日 / この日 / 次の取引日 のどれかです（" +
                  std::to_string(body.offset) + "）");
  }
  RuleBody out = body;
  // The query is rewritten in place, so this has to work on the copy. The body returned below
  // holds the normalised conditions.
  if (auto ok = day_query::validate(out.query); !ok) return refuse(ok.error());
  if (body.scope.from) {
    auto from = normalise_date(*body.scope.from);
    if (!from) return refuse("いつからの形が違います（YYYY-MM-DD）: " + *body.scope.from);
    out.scope.from = std::move(*from);
  }
  // An empty list passes. The words must match exactly, and their order and repeats are kept.
  for (const auto& w : body.scope.weekdays) {
    if (std::find(std::begin(kWeekdays), std::end(kWeekdays), w) == std::end(kWeekdays)) {
      return refuse("知らない曜日です: " + w);
    }
  }
  return out;
}

std::expected<RuleDraft, RuleError> validate(const RuleDraft& draft, const RuleContext& context) {
  // Trimming comes first, so a name of blanks counts as missing, and the length and duplicate
  // tests see the name that will be stored.
  const std::string name(platform::text::trim_white_space(draft.name));
  if (name.empty()) return refuse("名前がありません");
  // Counts Unicode characters and not bytes: a kana of three bytes counts as one.
  if (platform::text::scalar_count(name) > kMaxNameChars) {
    return refuse("名前は " + std::to_string(kMaxNameChars) + " 文字までです");
  }
  // "Gap" collides with "gap", yet the stored name keeps its own capitals. When a rule is edited,
  // its present name must be left out of the taken names, or keeping it would be refused.
  if (context.taken_names.contains(fold_name(name))) {
    return refuse("同じ名前のタグ付けフィルターがあります: " + name);
  }
  if (draft.condition_version != context.condition_version) {
    return refuse("条件の版が違います（この版は " + std::to_string(context.condition_version) +
                  "、渡されたのは " + std::to_string(draft.condition_version) + "）");
  }
  if (draft.target_kind != "day") {
    return refuse("いまは取引日のタグ付けフィルターだけです: " + draft.target_kind);
  }
  if (draft.timeframe) return refuse("取引日のタグ付けフィルターに時間足は付けられません");
  if (draft.tag_id.empty()) return refuse("付けるタグがありません");
  if (!context.tags.contains(draft.tag_id)) return refuse("付けるタグがありません（消されたようです）");
  auto body = validate_body(draft.body);
  if (!body) return std::unexpected(body.error());
  RuleDraft out = draft;
  out.name = name;
  out.body = *std::move(body);
  return out;
}

}  // namespace zu225_vavivavu::models::day_rules

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation places the member definitions here, so code that only sees them declared
// can link to them.
template struct Compiled<models::day_rules::RuleScope>;
template struct Compiled<models::day_rules::RuleBody>;

}  // namespace zu225_vavivavu::platform::json
