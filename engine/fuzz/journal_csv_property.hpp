#pragma once
// What the journal CSV reader must do with any text, held by the fuzz target
// and by the seed-corpus test: refuse only on the header, with its message;
// number every record after the one before; give rows that keep the checked
// row's promises; and read the rows it gave, written back as CSV, as the
// same rows. A row also passes validate_row() again unchanged.

#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace journal_csv_property {

namespace journal = zu225_vavivavu::journal;

struct Outcome {
  size_t rows = 0;    // records read as rows
  std::string fault;  // empty when every promise held
};

inline std::string price_text(double v) {
  std::array<char, 400> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), r.ptr);
}

inline std::string quoted_cell(std::string_view cell) {
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

/// The rows as a journal CSV text: English column names, prices in full,
/// the reason quoted and guarded as an export would.
inline std::string csv_of(const std::vector<journal::JournalRow>& rows) {
  std::string out = "direction,entry_datetime,entry_price,exit_datetime,exit_price,exit_reason\n";
  for (const auto& r : rows) {
    out += r.direction + "," + r.entry_datetime.to_input_string() + "," + price_text(r.entry_price);
    out += ",";
    if (r.exit_datetime) {
      out += r.exit_datetime->to_input_string() + "," + price_text(r.exit_price);
    } else {
      out += ",";
    }
    out += "," + quoted_cell(journal::guard_text_cell(r.exit_reason.value_or(""))) + "\n";
  }
  return out;
}

/// 1 + the line breaks of `text`, CR LF counting once.
inline uint64_t line_count(std::string_view text) {
  uint64_t n = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) ++n;
  }
  return n;
}

inline std::string row_fault(const journal::JournalRow& r) {
  namespace text = zu225_vavivavu::platform::text;
  if (r.direction != journal::kLong && r.direction != journal::kShort) return "a direction";
  if (!std::isfinite(r.entry_price) || !(r.entry_price > 0)) return "an entry price";
  if (r.entry_datetime.second && *r.entry_datetime.second > 59) return "an entry second";
  if (r.exit_datetime) {
    if (!std::isfinite(r.exit_price) || !(r.exit_price > 0)) return "an exit price";
    if (r.exit_datetime->key() < r.entry_datetime.key()) return "an exit before the entry";
  } else if (r.exit_price != 0) {
    return "an exit price without an exit";
  }
  if (r.exit_reason && (r.exit_reason->empty() || text::trim_white_space(*r.exit_reason) != *r.exit_reason)) {
    return "an untrimmed or empty reason";
  }
  auto again = journal::validate_row(journal::RowInput{
      r.direction, r.entry_datetime.to_input_string(), r.entry_price,
      r.exit_datetime ? std::optional<std::string>(r.exit_datetime->to_input_string()) : std::nullopt,
      r.exit_datetime ? std::optional<double>(r.exit_price) : std::nullopt, r.exit_reason});
  if (!again) return "a row that validate_row() refuses: " + again.error();
  if (*again != r) return "a row that validate_row() changes";
  return "";
}

inline Outcome check(std::string_view text) {
  Outcome out;
  auto lines = journal::parse_journal_csv(text);
  if (!lines) {
    const std::string& e = lines.error();
    if (!e.starts_with("見出し行を読み取れません（") && !e.starts_with("見出しに「")) {
      out.fault = "a refusal that is not about the header: " + e;
    }
    return out;
  }
  const uint64_t last_line = line_count(text);
  uint64_t previous = 0;
  std::vector<journal::JournalRow> rows;
  for (const journal::CsvLine& l : *lines) {
    if (l.line <= previous || l.line > last_line) {
      out.fault = "record line " + std::to_string(l.line) + " after " + std::to_string(previous);
      return out;
    }
    previous = l.line;
    if (!l.row) {
      if (l.row.error().message.empty()) out.fault = "a refused record without a message";
      if (l.profit_mismatch) out.fault = "a refused record with a profit mismatch";
      if (!out.fault.empty()) return out;
      continue;
    }
    if (std::string f = row_fault(*l.row); !f.empty()) {
      out.fault = "line " + std::to_string(l.line) + ": " + f;
      return out;
    }
    rows.push_back(*l.row);
  }
  out.rows = rows.size();

  const std::string written = csv_of(rows);
  auto back = journal::parse_journal_csv(written);
  if (!back) {
    out.fault = "written rows are refused: " + back.error();
    return out;
  }
  if (back->size() != rows.size()) {
    out.fault = "written rows read back as " + std::to_string(back->size()) + " records:\n" + written;
    return out;
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const journal::CsvLine& l = (*back)[i];
    if (!l.row || *l.row != rows[i] || l.profit_mismatch) {
      out.fault = "row " + std::to_string(i) + " does not read back:\n" + written;
      return out;
    }
  }
  return out;
}

}  // namespace journal_csv_property
