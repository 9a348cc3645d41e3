// Journal rows: the CSV reader, the header, row validation, typed times,
// duplicate keys and the search range.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::journal {

namespace ct = platform::civil_time;
namespace text = platform::text;
namespace packed_time = platform::packed_time;
using platform::result::fail;

namespace {

constexpr std::string_view kDatetimeExample = "。例: 2026-09-01 09:05";

// Only the bytes A to Z change. The bytes of a multi-byte UTF-8 character all lie outside that
// range, so Japanese words pass through the string overload below intact.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

/// Digits only, one leading "+", no empty text, within u32.
std::optional<uint32_t> read_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // The step is computed in 64 bits so that overflow shows before it is stored: after 429496729,
    // a next digit 5 gives 4294967295 and is kept, while 6 gives 4294967296 and is refused.
    const uint64_t next = uint64_t{v} * 10 + static_cast<uint32_t>(c - '0');
    if (next > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    v = static_cast<uint32_t>(next);
  }
  return v;
}

/// Splits at every byte of `seps`; empty pieces are kept.
std::vector<std::string_view> split_any(std::string_view s, std::string_view seps) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  // The index runs one past the last byte so that the end of the text closes the final piece.
  // "9:05" gives "9" and "05", and an empty text gives one empty piece, so callers can rely on at
  // least one.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || seps.find(s[i]) != std::string_view::npos) {
      out.push_back(s.substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return out;
}

/// The shortest decimal text that reads back to `v`, never with an exponent.
std::string shortest_decimal(double v) {
  // Fixed notation can be long: the largest double needs 309 digits, and the smallest ones need
  // over 320 characters, mostly zeros after the point. A much smaller buffer would turn such
  // values into "nan".
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "nan";
  return std::string(buf.data(), r.ptr);
}

/// A decimal floating-point number (optional sign, digits with an optional
/// fraction, optional exponent) or inf, infinity, nan in any case; nothing
/// for any other form.
std::optional<double> read_decimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The words are settled before the digit scan, which would refuse them for having no digits. The
  // sign matters for infinity and is dropped for nan.
  const std::string word = lower_ascii(s);
  if (word == "inf" || word == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (word == "nan") return std::numeric_limits<double>::quiet_NaN();

  size_t i = 0;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." alone is
  // refused.
  if (digits == 0) return std::nullopt;
  bool negative_exponent = false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative_exponent = s[i++] == '-';
    size_t exponent_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no "+" in the exponent's place either way, but does not
  // take a leading one, which was removed above.
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // On a range error from_chars leaves v untouched, so the result is picked by the sign of the
  // exponent: "1e400" becomes infinity and "1e-400" becomes 0. validate_row refuses both as a
  // price.
  if (r.ec == std::errc::result_out_of_range) {
    v = negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

// ---------------------------------------------------------------------------
// The CSV reader: comma cells, double-quote quoting with "" for a quote,
// quoted cells may hold line breaks, records of any length, cells untrimmed.
// Line ends are LF (the caller unifies them first).

struct Record {
  std::vector<std::string> cells;
  /// The reader's complaint about this record; the cells are then unusable.
  std::optional<std::string> error;
};

// Keeps a view of the text, not a copy, so the text must outlive the reader. Position and line
// count move together, and only through advance(); changing pos_ directly would make line() wrong.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  /// 1 + the line breaks before the reading position.
  uint64_t line() const { return line_; }

  /// The next record, empty lines before it skipped; nothing at the end.
  std::optional<Record> next() {
    while (pos_ < text_.size() && text_[pos_] == '\n') advance(1);
    if (pos_ >= text_.size()) return std::nullopt;
    Record rec;
    std::string cell;
    for (;;) {
      // The end of the text closes a record just as a line break does, so the last line needs no
      // break. After "a," this adds the empty second cell.
      if (pos_ >= text_.size()) {
        rec.cells.push_back(std::move(cell));
        return rec;
      }
      const char c = text_[pos_];
      if (c == '\n') {
        advance(1);
        rec.cells.push_back(std::move(cell));
        return rec;
      }
      if (c == ',') {
        advance(1);
        rec.cells.push_back(std::move(cell));
        // A moved-from string has no guaranteed content. It must be empty here, because the
        // opening-quote test below depends on cell.empty().
        cell.clear();
        continue;
      }
      // A quote opens quoting only as the first character of a cell; in a"b it is ordinary text,
      // and so it is after a leading space.
      if (c == '"' && cell.empty()) {
        if (!read_quoted(cell)) {
          rec.error = "引用符が閉じられていません";
          return rec;
        }
        // After the closing quote only a comma, a line break or the end may follow. The loop then
        // handles that character as usual, and that is where the quoted cell is stored.
        if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n') {
          rec.error = "引用符の後に余分な文字があります";
          // Moves on to the start of the next record, so that one malformed record does not spoil
          // those after it.
          skip_rest_of_record();
          return rec;
        }
        continue;
      }
      cell.push_back(c);
      advance(1);
    }
  }

 private:
  void advance(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // Breaks inside quoted cells pass through here too, so the line count stays right after a
      // record that spans several lines.
      if (text_[pos_ + i] == '\n') ++line_;
    }
    pos_ += n;
  }

  /// At an opening quote: the cell up to the closing one; false when the
  /// text ends first (everything is then consumed).
  bool read_quoted(std::string& cell) {
    advance(1);
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        // The doubled quote must be tested before the closing one: "a""b" yields a"b, whereas the
        // other order would end the cell after the a.
        if (pos_ + 1 < text_.size() && text_[pos_ + 1] == '"') {
          cell.push_back('"');
          advance(2);
          continue;
        }
        advance(1);
        return true;
      }
      cell.push_back(c);
      advance(1);
    }
    return false;
  }

  /// Up to and including the next line break outside quotes.
  void skip_rest_of_record() {
    // Starts outside quotes because the closing quote of the bad cell has already been consumed. A
    // doubled quote flips the flag twice and so leaves it unchanged.
    bool quoted = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      advance(1);
      if (c == '"') quoted = !quoted;
      if (c == '\n' && !quoted) return;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  uint64_t line_ = 1;
};

// Turns CR LF and a lone CR into a single LF, inside quoted cells as well, since it runs before
// any parsing. The result is never longer than the input, so the reserve is enough.
std::string unify_line_breaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string missing_column(std::string_view name) {
  return "見出しに「" + std::string(name) + "」がありません（必要な列: 売買・エントリー日時・エントリー価格）";
}

bool all_blank(const std::vector<std::string>& cells) {
  for (const std::string& c : cells) {
    if (!text::trim_white_space(c).empty()) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string InputDatetime::to_input_string() const {
  // Tests whether a second was entered, not whether it is zero: an entered 00 still takes the
  // second-precision form below.
  if (!second) return packed_time::minute_text_i12(minute);
  return packed_time::second_text_i14(packed_time::i14_of_minute(minute) + *second);
}

std::string i14_to_minute_string(int64_t datetime_i14) {
  return packed_time::minute_text_i14(datetime_i14);
}

std::string i14_to_second_string(int64_t datetime_i14) {
  return packed_time::second_text_i14(datetime_i14);
}

std::optional<Column> column_of(std::string_view header_cell) {
  // Trimmed on both sides of the mark removal, because white space may stand before the byte order
  // marks as well as after them. Without this the first header cell could miss its name.
  const std::string_view s = text::skip_byte_order_marks(text::trim_white_space(header_cell));
  const std::string name = lower_ascii(text::trim_white_space(s));
  struct Name {
    std::string_view text;
    Column column;
  };
  // Names are compared with a lowered header, so an entry with an ASCII capital would never match.
  // Keep the array size equal to the number of entries: a spare one would have empty text and
  // match a blank header cell.
  static constexpr std::array<Name, 15> kNames = {{
      {"売買", Column::Direction},
      {"売買方向", Column::Direction},
      {"direction", Column::Direction},
      {"エントリー日時", Column::EntryDatetime},
      {"entry_datetime", Column::EntryDatetime},
      {"エントリー価格", Column::EntryPrice},
      {"entry_price", Column::EntryPrice},
      {"決済日時", Column::ExitDatetime},
      {"exit_datetime", Column::ExitDatetime},
      {"決済価格", Column::ExitPrice},
      {"exit_price", Column::ExitPrice},
      {"決済理由", Column::ExitReason},
      {"exit_reason", Column::ExitReason},
      {"損益", Column::Profit},
      {"profit", Column::Profit},
  }};
  for (const Name& n : kNames) {
    if (n.text == name) return n.column;
  }
  return std::nullopt;
}

// Has three outcomes: a blank cell succeeds without a value, a readable one succeeds with its
// number, and the rest fail with the label and the trimmed original. Infinity and nan count as
// readable here; validate_row refuses them for prices.
Result<std::optional<double>> price_cell(std::string_view cell, std::string_view label) {
  std::string kept;
  text::for_each_scalar(cell, [&](char32_t code, std::string_view bytes) {
    // Walking by scalar lets the multi-byte full-width comma be recognised whole. Separators go
    // wherever they stand, so "38,500" is read as 38500.
    if (text::is_white_space(code) || code == U',' || code == U'，') return;
    kept.append(bytes);
  });
  if (kept.empty()) return std::optional<double>();
  if (auto v = read_decimal(kept)) return std::optional<double>(*v);
  return fail(std::string(label) + "を数値として読み取れません（" +
              std::string(text::trim_white_space(cell)) + "）");
}

// Reduces every accepted spelling to kLong or kShort, so rows entered as "buy" and "買い" get the
// same direction text in duplicate_key.
Result<std::string> parse_direction(std::string_view raw) {
  const std::string_view trimmed = text::trim_white_space(raw);
  const std::string word = lower_ascii(trimmed);
  if (word == "買" || word == "買い" || word == "buy" || word == "long" || word == "l") {
    return std::string(kLong);
  }
  if (word == "売" || word == "売り" || word == "sell" || word == "short" || word == "s") {
    return std::string(kShort);
  }
  return fail("売買の値を読み取れません（" + std::string(trimmed) +
              "）。「買い」または「売り」を入力してください");
}

Result<InputDatetime> parse_input_datetime(std::string_view raw) {
  const std::string_view s = text::trim_white_space(raw);
  const auto refused = [&] {
    return fail("日時の形式を読み取れません（" + std::string(s) + "）" + std::string(kDatetimeExample));
  };
  // The first space or capital T ends the date, so the date itself cannot contain spaces. Further
  // spaces before the time are trimmed away below.
  const size_t sep = s.find_first_of(" T");
  if (sep == std::string_view::npos) return refused();
  const auto date_parts = split_any(s.substr(0, sep), "-/");
  const auto time_parts = split_any(text::trim_white_space(s.substr(sep + 1)), ":");
  if (date_parts.size() != 3 || (time_parts.size() != 2 && time_parts.size() != 3)) return refused();
  // Year, month, day, hour, minute, second, in that order. "2026/9/1 9:05" fills 2026, 9, 1, 9, 5
  // and leaves the second at 0, so the validity check always gets a complete set.
  std::array<uint32_t, 6> v{};
  for (size_t i = 0; i < 3; ++i) {
    auto n = read_u32(text::trim_white_space(date_parts[i]));
    if (!n) return refused();
    v[i] = *n;
  }
  for (size_t i = 0; i < time_parts.size(); ++i) {
    auto n = read_u32(text::trim_white_space(time_parts[i]));
    if (!n) return refused();
    v[3 + i] = *n;
  }
  const packed_time::Fields fields{v[0], v[1], v[2], v[3], v[4], v[5]};
  if (!packed_time::is_valid(fields)) return refused();
  InputDatetime out;
  out.minute = packed_time::pack_i12(fields);
  // Set only when a third time part was typed, which keeps "09:05" distinct from "09:05:00"
  // although both pack to the same minute.
  if (time_parts.size() == 3) out.second = v[5];
  return out;
}

// Checks run in a fixed order and the first failure is returned, so a row with several problems
// reports one at a time. The CSV path goes through here too, after reading its price cells.
Result<JournalRow> validate_row(const RowInput& input) {
  JournalRow row;
  auto direction = parse_direction(input.direction);
  if (!direction) return fail(std::move(direction.error()));
  row.direction = std::move(*direction);
  auto entry = parse_input_datetime(input.entry_datetime);
  if (!entry) return fail(std::move(entry.error()));
  row.entry_datetime = *entry;
  if (!input.entry_price || !std::isfinite(*input.entry_price) || !(*input.entry_price > 0)) {
    return fail("エントリー価格には 0 より大きい数値を入力してください");
  }
  row.entry_price = *input.entry_price;

  const bool time_entered =
      input.exit_datetime && !text::trim_white_space(*input.exit_datetime).empty();
  const bool price_entered = input.exit_price.has_value();
  // An exit is entered whole or not at all. A date of only white space counts as not entered, so
  // with a price beside it the row is refused.
  if (time_entered != price_entered) {
    return fail("決済は日時と価格の両方を入力してください（両方とも空欄の場合は未決済として扱います）");
  }
  if (time_entered) {
    auto exit = parse_input_datetime(text::trim_white_space(*input.exit_datetime));
    if (!exit) return fail(std::move(exit.error()));
    if (!std::isfinite(*input.exit_price) || !(*input.exit_price > 0)) {
      return fail("決済価格には 0 より大きい数値を入力してください");
    }
    // Only an earlier exit is refused; one whose key equals that of the entry passes.
    if (exit->key() < row.entry_datetime.key()) return fail("決済日時がエントリー日時より前です");
    // Date and price are set together. Later code tests exit_datetime alone to tell a closed row
    // from an open one before it reads exit_price.
    row.exit_datetime = *exit;
    row.exit_price = *input.exit_price;
  }
  if (input.exit_reason) {
    const std::string_view reason = text::trim_white_space(*input.exit_reason);
    if (!reason.empty()) row.exit_reason = std::string(reason);
  }
  return row;
}

// Builds the key from direction, entry time, entry price, exit time and exit price. The exit
// reason is left out, so rows differing only there share a key. Prices are compared by value:
// "38500" and "38,500.0" give the same text.
std::string duplicate_key(const JournalRow& row) {
  std::string key = row.direction;
  key += '|';
  key += row.entry_datetime.to_input_string();
  key += '|';
  key += shortest_decimal(row.entry_price);
  key += '|';
  if (row.exit_datetime) {
    key += row.exit_datetime->to_input_string();
    key += '|';
    key += shortest_decimal(row.exit_price);
  } else {
    // Keeps four bars in an open row as in a closed one, so the key ends in "||" with both exit
    // fields empty.
    key += '|';
  }
  return key;
}

// Puts an apostrophe before text whose first character could make a spreadsheet treat it as a
// formula, as in "=A1". A leading apostrophe gets one too, so that taking a single one off again
// restores the text exactly.
std::string guard_text_cell(std::string_view s) {
  if (!s.empty() && std::string_view("\t\n\r'+-=@").find(s.front()) != std::string_view::npos) {
    return "'" + std::string(s);
  }
  return std::string(s);
}

Result<std::vector<CsvLine>> parse_journal_csv(std::string_view raw) {
  // A mark before the header would make a quoted first cell unquoted.
  const std::string unified = unify_line_breaks(text::skip_byte_order_marks(raw));
  CsvReader reader(unified);

  auto header = reader.next();
  if (header && header->error) return fail("見出し行を読み取れません（" + *header->error + "）");
  // Indexed by the numeric value of Column, so a new enumerator needs a larger array. An empty
  // slot means the header lacks that column.
  std::array<std::optional<size_t>, 7> position{};
  if (header) {
    for (size_t i = 0; i < header->cells.size(); ++i) {
      if (auto column = column_of(header->cells[i])) {
        auto& slot = position[static_cast<size_t>(*column)];
        // When a column appears twice in the header, the leftmost one is used.
        if (!slot) slot = i;
      }
    }
  }
  // An empty text has no header record and ends up here as well, reported as lacking its first
  // required column.
  if (!position[static_cast<size_t>(Column::Direction)]) return fail(missing_column("売買"));
  if (!position[static_cast<size_t>(Column::EntryDatetime)]) return fail(missing_column("エントリー日時"));
  if (!position[static_cast<size_t>(Column::EntryPrice)]) return fail(missing_column("エントリー価格"));

  std::vector<CsvLine> lines;
  for (;;) {
    // Read before next() moves on, because a record with quoted line breaks ends on a later line
    // than it starts. A record directly below a one-line header gets 2.
    const uint64_t line = reader.line();
    auto record = reader.next();
    if (!record) break;
    if (record->error) {
      // A bad record becomes a failed line and reading goes on. Only header problems make the
      // whole call fail.
      lines.push_back(CsvLine{line, fail("行を読み取れません（" + *record->error + "）"), false});
      continue;
    }
    if (all_blank(record->cells)) continue;
    const auto cell = [&](Column c) -> std::string_view {
      const auto& at = position[static_cast<size_t>(c)];
      // An absent column and a row too short to reach it both read as an empty cell, which the
      // later checks treat as not entered.
      if (!at || *at >= record->cells.size()) return {};
      return record->cells[*at];
    };

    RowInput input;
    input.direction = std::string(cell(Column::Direction));
    input.entry_datetime = std::string(cell(Column::EntryDatetime));
    input.exit_datetime = std::string(cell(Column::ExitDatetime));
    std::string_view reason = cell(Column::ExitReason);
    // Takes off the one apostrophe that guard_text_cell adds, so an exported reason comes back
    // unchanged by the guard.
    if (reason.starts_with('\'')) reason.remove_prefix(1);
    input.exit_reason = std::string(reason);

    auto entry_price = price_cell(cell(Column::EntryPrice), "エントリー価格");
    if (!entry_price) {
      lines.push_back(CsvLine{line, fail(std::move(entry_price.error())), false});
      continue;
    }
    auto exit_price = price_cell(cell(Column::ExitPrice), "決済価格");
    if (!exit_price) {
      lines.push_back(CsvLine{line, fail(std::move(exit_price.error())), false});
      continue;
    }
    // An unreadable profit does not reject the row; it only sets the mismatch flag below.
    const auto profit = price_cell(cell(Column::Profit), "損益");
    input.entry_price = *entry_price;
    input.exit_price = *exit_price;

    auto row = validate_row(input);
    if (!row) {
      lines.push_back(CsvLine{line, fail(std::move(row.error())), false});
      continue;
    }
    bool mismatch = false;
    if (!profit) {
      mismatch = true;
    } else if (row->exit_datetime && *profit) {
      const double s = row->is_long() ? 1.0 : -1.0;
      // Profit is expected as the price difference, signed by direction. A short from 38500 to
      // 38400 gives -100 * -1 = 100, which must match the cell within 0.000001 to allow for
      // floating-point rounding.
      mismatch = std::abs((row->exit_price - row->entry_price) * s - **profit) > 0.000001;
    }
    lines.push_back(CsvLine{line, std::move(*row), mismatch});
  }
  return lines;
}

// The words must match exactly, with no trimming or case folding. For bars the matched list value
// is stored, so "bar:05" becomes 5 and is written back by as_string as "bar:5", while "bar:4"
// falls through to the failure.
Result<SearchRange> SearchRange::parse(std::string_view s) {
  if (s == "minute") return SearchRange{Kind::Minute, 0};
  if (s == "unchecked") return SearchRange{Kind::Unchecked, 0};
  if (s.starts_with("bar:")) {
    if (auto n = read_u32(s.substr(4))) {
      static constexpr std::array<uint32_t, 10> kAllowed = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240};
      for (uint32_t a : kAllowed) {
        if (a == *n) return SearchRange{Kind::Bar, a};
      }
    }
  }
  return fail("探す範囲の値を読み取れません（" + std::string(s) + "）");
}

std::string SearchRange::as_string() const {
  switch (kind) {
    case Kind::Minute:
      return "minute";
    case Kind::Unchecked:
      return "unchecked";
    case Kind::Bar:
      return "bar:" + std::to_string(n);
  }
  return "minute";
}

}  // namespace zu225_vavivavu::journal
