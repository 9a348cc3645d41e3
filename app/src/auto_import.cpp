/*
 * Keeps the automatic import's settings as text rows in the local database and turns them back
 * into typed values. Member names get a common prefix through one helper, and loading and saving
 * must use the same names to meet. Reading never reports an error: a missing or unreadable row
 * becomes a default, whereas saving returns the first failure. The time of the last pass is parsed
 * strictly from its stored text.
 */
#include "auto_import.hpp"

#include <cstddef>
#include <utility>

#include "local_db/store.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::auto_import {

using zu225_vavivavu::platform::result::fail;
namespace ct = zu225_vavivavu::platform::civil_time;

namespace {

constexpr std::string_view kPrefix = "auto_import.zi225.";

std::string key(std::string_view member) {
  return std::string(kPrefix) + std::string(member);
}

std::string text_setting(local_db::Connection& conn, std::string_view member) {
  auto value = local_db::get_setting(conn, key(member));
  if (!value || !*value) return {};
  return std::move(**value);
}

bool is_true(std::string_view v) {
  if (v == "1") return true;
  // The length test comes first so that the indexing below stays in bounds. "TRUE" passes; "yes"
  // and "true " do not.
  if (v.size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

std::string_view bool_text(bool b) {
  return b ? "1" : "0";
}

/// 1 to `max` digits at `s[pos]`, advancing `pos`.
std::optional<uint32_t> number(std::string_view s, size_t& pos, size_t min, size_t max) {
  // Callers ask for at most four digits, so the value cannot overflow. On "07:5" with a maximum of
  // 2 it returns 7 and leaves pos at the colon.
  uint32_t v = 0;
  size_t n = 0;
  while (pos < s.size() && n < max && s[pos] >= '0' && s[pos] <= '9') {
    v = v * 10 + static_cast<uint32_t>(s[pos++] - '0');
    ++n;
  }
  if (n < min) return std::nullopt;
  return v;
}

/// "%Y-%m-%dT%H:%M:%S" as written by the passes (fields of one or two
/// digits are taken as well).
std::optional<DateTime> parse_local_time(std::string_view s) {
  size_t pos = 0;
  // Moves pos on even when the character differs; each caller gives up at once in that case.
  const auto expect = [&](char c) { return pos < s.size() && s[pos++] == c; };
  const auto year = number(s, pos, 4, 4);
  if (!year || !expect('-')) return std::nullopt;
  const auto month = number(s, pos, 1, 2);
  if (!month || !expect('-')) return std::nullopt;
  const auto day = number(s, pos, 1, 2);
  if (!day || !expect('T')) return std::nullopt;
  const auto hour = number(s, pos, 1, 2);
  if (!hour || !expect(':')) return std::nullopt;
  const auto minute = number(s, pos, 1, 2);
  if (!minute || !expect(':')) return std::nullopt;
  const auto second = number(s, pos, 1, 2);
  // Text left after the seconds, such as a zone suffix or a fraction, makes the whole value
  // invalid.
  if (!second || pos != s.size()) return std::nullopt;
  const auto date = ct::make_date(static_cast<int32_t>(*year), *month, *day);
  // "2024-3-5T9:05:00" is accepted; an hour of 24 or a second of 60 is refused.
  if (!date || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return DateTime{*date, *hour, *minute, *second};
}

}  // namespace

// Expects the full key: the parameter hides the helper of the same name, and no prefix is added
// here.
bool flag(local_db::Connection& conn, std::string_view key, bool fallback) {
  auto value = local_db::get_setting(conn, key);
  if (!value || !*value) return fallback;
  return is_true(**value);
}

AutoImportSettings load_settings(local_db::Connection& conn) {
  AutoImportSettings s;
  // Both times are read before their flags, whose defaults depend on them. A stored time1 of
  // "8:30" with no time1_enabled row counts as enabled; a stored "0" still turns it off.
  s.time1 = text_setting(conn, "time1");
  s.time2 = text_setting(conn, "time2");
  s.enabled = flag(conn, key("enabled"), false);
  s.dir = text_setting(conn, "dir");
  s.name_prefix = text_setting(conn, "name_prefix");
  s.on_startup = flag(conn, key("on_startup"), true);
  s.time1_enabled = flag(conn, key("time1_enabled"), !s.time1.empty());
  s.time2_enabled = flag(conn, key("time2_enabled"), !s.time2.empty());
  return s;
}

Result<void> save_settings(local_db::Connection& conn, const AutoImportSettings& s) {
  // The rows only view the strings in s and literals, so s must stay unchanged until the loop
  // ends. A new setting needs a row here and a matching read in load_settings.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"enabled", bool_text(s.enabled)},
      {"dir", s.dir},
      {"name_prefix", s.name_prefix},
      {"on_startup", bool_text(s.on_startup)},
      {"time1", s.time1},
      {"time2", s.time2},
      {"time1_enabled", bool_text(s.time1_enabled)},
      {"time2_enabled", bool_text(s.time2_enabled)},
  };
  for (const auto& [member, value] : rows) {
    if (auto done = local_db::set_setting(conn, key(member), value); !done) {
      return fail(std::move(done.error()));
    }
  }
  return {};
}

std::optional<DateTime> last_run_at(local_db::Connection& conn) {
  // kLastRunAtKey already carries the prefix, so it does not go through key().
  auto value = local_db::get_setting(conn, kLastRunAtKey);
  if (!value || !*value) return std::nullopt;
  return parse_local_time(**value);
}

}  // namespace kovalin::auto_import

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Pairs with the extern template declaration in the header, which stops other units from
// instantiating the codec themselves; without this line their references would not link.
template struct Compiled<kovalin::auto_import::AutoImportSettings>;

}  // namespace zu225_vavivavu::platform::json
