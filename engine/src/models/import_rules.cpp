#include "zu225_vavivavu/models/import_rules.hpp"

#include <array>
#include <limits>

namespace zu225_vavivavu::models::import_rules {

namespace ct = platform::civil_time;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// The code point of the well-formed UTF-8 sequence of `len` bytes at `s[at]`,
/// or nothing.
std::optional<char32_t> decode(std::string_view s, size_t at, size_t len) {
  if (at + len > s.size()) return std::nullopt;
  const auto b0 = static_cast<uint8_t>(s[at]);
  char32_t code = 0;
  char32_t min = 0;
  if (len == 1) {
    if (b0 >= 0x80) return std::nullopt;
    return b0;
  }
  if (len == 2 && (b0 & 0xE0) == 0xC0)
    code = b0 & 0x1F, min = 0x80;
  else if (len == 3 && (b0 & 0xF0) == 0xE0)
    code = b0 & 0x0F, min = 0x800;
  else if (len == 4 && (b0 & 0xF8) == 0xF0)
    code = b0 & 0x07, min = 0x10000;
  else
    return std::nullopt;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<uint8_t>(s[at + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return code;
}

/// `s` without Unicode white space at either end.
std::string_view trim(std::string_view s) {
  for (;;) {
    bool cut = false;
    for (size_t len = 1; len <= 4 && !cut; ++len) {
      if (auto c = decode(s, 0, len); c && is_white_space(*c)) s.remove_prefix(len), cut = true;
    }
    if (!cut) break;
  }
  for (;;) {
    bool cut = false;
    for (size_t len = 1; len <= 4 && len <= s.size() && !cut; ++len) {
      if (auto c = decode(s, s.size() - len, len); c && is_white_space(*c)) {
        s.remove_suffix(len), cut = true;
      }
    }
    if (!cut) break;
  }
  return s;
}

/// Digits only after at most one "+", within 32 bits.
std::optional<uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

bool valid(const HourMinute& t) {
  return t.first <= 23 && t.second <= 59;
}

DateTime at(const ct::Date& d, const HourMinute& t) {
  return {d, t.first, t.second, 0};
}

/// The day before or after `d`, or nothing when its year leaves the date type.
std::optional<ct::Date> neighbour(const ct::Date& d, int step) {
  if (step < 0 && d.year == std::numeric_limits<int32_t>::min() && d.month == 1 && d.day == 1) {
    return std::nullopt;
  }
  if (step > 0 && d.year == std::numeric_limits<int32_t>::max() && d.month == 12 && d.day == 31) {
    return std::nullopt;
  }
  return ct::add_days(d, step);
}

}  // namespace

std::optional<HourMinute> parse_hhmm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto hour = parse_u32(trim(text.substr(0, colon)));
  const auto minute = parse_u32(trim(text.substr(colon + 1)));
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  return HourMinute{*hour, *minute};
}

std::pair<std::optional<HourMinute>, std::optional<HourMinute>> parse_times(std::string_view text) {
  std::array<std::optional<HourMinute>, 2> found;
  size_t count = 0;
  while (count < 2) {
    const size_t comma = text.find(',');
    const std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      if (auto t = parse_hhmm(piece)) found[count++] = t;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return {found[0], found[1]};
}

std::optional<DateTime> next_run_at(const DateTime& now, const std::optional<HourMinute>& t1,
                                    const std::optional<HourMinute>& t2) {
  std::optional<DateTime> best;
  for (const auto& t : {t1, t2}) {
    if (!t || !valid(*t)) continue;
    std::optional<DateTime> candidate;
    // Seconds count: at 15:30:01 the 15:30 slot has passed as well.
    const DateTime today = at(now.date, *t);
    if (now < today) {
      candidate = today;
    } else if (auto next = neighbour(now.date, 1)) {
      candidate = at(*next, *t);
    }
    if (candidate && (!best || *candidate < *best)) best = candidate;
  }
  return best;
}

std::optional<DueTrigger> due_now(const DateTime& now, const ImportSchedule& schedule,
                                  const std::optional<DateTime>& last_run,
                                  const DateTime& started_at, bool startup_done) {
  if (!startup_done && schedule.on_startup) return DueTrigger::Startup;
  const DateTime& reference = last_run ? *last_run : started_at;
  std::optional<DateTime> latest;
  const auto consider = [&](const DateTime& slot) {
    if (slot <= now && (!latest || slot > *latest)) latest = slot;
  };
  for (const auto& t : {schedule.time1, schedule.time2}) {
    if (!t || !valid(*t)) continue;
    consider(at(now.date, *t));
    if (auto before = neighbour(now.date, -1)) consider(at(*before, *t));
  }
  if (latest && reference < *latest) return DueTrigger::Daily;
  return std::nullopt;
}

bool matches_watch_name(std::string_view file_name, std::string_view prefix) {
  if (file_name.size() < 4) return false;
  const std::string_view ext = file_name.substr(file_name.size() - 4);
  constexpr std::string_view csv = ".csv";
  for (size_t i = 0; i < 4; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != csv[i]) return false;
  }
  if (prefix.empty()) return true;
  const std::string_view stem = file_name.substr(0, file_name.size() - 4);
  return stem.size() >= prefix.size() && stem.substr(0, prefix.size()) == prefix;
}

}  // namespace zu225_vavivavu::models::import_rules
