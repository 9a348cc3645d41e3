#include "server/import_api.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "csv_import.hpp"
#include "data_import.hpp"
#include "data_loader.hpp"
#include "data_update.hpp"
#include "local_db/bar_sources.hpp"
#include "platform/private_temp.hpp"
#include "server/data_guards.hpp"
#include "server/data_write_texts.hpp"
#include "server/db_lock.hpp"
#include "server/heavy_runs.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
using csv_import::CsvFormat;
using csv_import::CsvImportResult;
using platform::private_temp::PrivateTempFile;
using zu225_vavivavu::platform::result::Result;

namespace {

constexpr std::string_view kSourceUser = "user";
constexpr std::string_view kTrigger = "manual";
constexpr std::string_view kInputRequired = "file_path or file_content is required";
constexpr std::string_view kHoleHead = "取り込む CSV の中に足が抜けています（";
constexpr std::string_view kHoleTail =
    "）。そのまま入れると "
    "この間は空いたままになります。取り込みフォルダに置いて［ユーザーデータ更新］"
    "から取り込むと、確認のうえで取り込めます。";

// The answers, members in ascending key order: the order the page has
// always read them in.

struct HoleRefusal {
  std::string error;
  std::string hole_from;
  std::string hole_to;
};

/// The first and last minute of some bars; none for no bars (the import's
/// answer: of the stored series after it, null when empty).
struct Period {
  std::optional<std::string> end;
  std::optional<std::string> start;
};

struct ImportAnswer {
  uint64_t bars_imported = 0;
  uint64_t bars_skipped_by_range = 0;
  uint64_t bars_skipped_by_source = 0;
  uint64_t bars_updated = 0;
  std::string batch_id;
  std::string detected_format;
  Period period;
  uint64_t skipped_rows = 0;
  std::string source = std::string(kSourceUser);
  std::string status = "success";
  uint64_t total_bars_after_merge = 0;
  uint64_t total_rows = 0;
  std::vector<std::string> warnings;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::HoleRefusal> {
  using T = kovalin::server::HoleRefusal;
  static constexpr std::string_view name = "HoleRefusal";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("hole_from", &T::hole_from),
                   required("hole_to", &T::hole_to));
};

template <>
struct Record<kovalin::server::Period> {
  using T = kovalin::server::Period;
  static constexpr std::string_view name = "Period";
  static constexpr auto fields =
      json::fields(optional("end", &T::end), optional("start", &T::start));
};

template <>
struct Record<kovalin::server::ImportAnswer> {
  using T = kovalin::server::ImportAnswer;
  static constexpr std::string_view name = "ImportAnswer";
  static constexpr auto fields =
      json::fields(required("bars_imported", &T::bars_imported),
                   required("bars_skipped_by_range", &T::bars_skipped_by_range),
                   required("bars_skipped_by_source", &T::bars_skipped_by_source),
                   required("bars_updated", &T::bars_updated), required("batch_id", &T::batch_id),
                   required("detected_format", &T::detected_format), required("period", &T::period),
                   required("skipped_rows", &T::skipped_rows), required("source", &T::source),
                   required("status", &T::status),
                   required("total_bars_after_merge", &T::total_bars_after_merge),
                   required("total_rows", &T::total_rows), required("warnings", &T::warnings));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {
namespace {

struct CopyNames {
  std::string_view prefix;
  std::string_view default_name;
};
constexpr CopyNames kImportCopy{"zi225_import_", "import.csv"};
constexpr CopyNames kPreviewCopy{"zi225_preview_", "preview.csv"};

/// The longest file name the file systems in use take, in bytes.
constexpr size_t kMaxNameBytes = 255;
/// A longer "extension" is a dot inside a long name, shortened with it.
constexpr size_t kMaxExtensionBytes = 16;

int64_t ts_of(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

std::string jst_minute_text(const OhlcBar& bar) {
  return ct::format_date_time_minute(ct::jst_from_unix_seconds(ts_of(bar)));
}

const std::string* text_member(const json::Value& body, std::string_view key) {
  const json::Value* v = body.find(key);
  return v ? v->as_string() : nullptr;
}

/// Only the four exact names choose a layout; anything else detects it.
std::optional<CsvFormat> format_of(const json::Value& body) {
  const std::string* f = text_member(body, "format");
  if (f == nullptr) return std::nullopt;
  if (*f == "standard") return CsvFormat::Standard;
  if (*f == "legacy") return CsvFormat::LegacyAllMin1;
  if (*f == "tradingview") return CsvFormat::TradingView;
  if (*f == "excel") return CsvFormat::ExcelExport;
  return std::nullopt;
}

/// The system would cut a name at its first NUL and use what is before it.
std::optional<Response> nul_refusal(std::string_view key, std::string_view value) {
  if (value.find('\0') == std::string_view::npos) return std::nullopt;
  return error_answer(ErrorKind::InvalidInput, std::string(key) + " に NUL 文字は使えません");
}

/// The CSV of the body read: `file_content` through a private copy, else the
/// file at `file_path`; the answer to send instead when that fails.
std::expected<CsvImportResult, Response> read_csv_of(const json::Value& body,
                                                     std::optional<CsvFormat> format,
                                                     const CopyNames& names) {
  Result<CsvImportResult> read = std::unexpected(std::string());
  if (const std::string* content = text_member(body, "file_content")) {
    const std::string* given = text_member(body, "file_name");
    if (given) {
      if (auto refused = nul_refusal("file_name", *given)) return std::unexpected(*refused);
    }
    const std::string name =
        temp_copy_name(names.prefix, given ? std::string_view(*given) : names.default_name);
    auto copy = PrivateTempFile::create(name, *content);
    if (!copy)
      return std::unexpected(
          error_answer(ErrorKind::Internal, "一時ファイル書き込みエラー: " + copy.error()));
    read = csv_import::import_csv(copy->path(), format);
  } else if (const std::string* path = text_member(body, "file_path")) {
    if (auto refused = nul_refusal("file_path", *path)) return std::unexpected(*refused);
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) {
      return std::unexpected(
          error_answer(ErrorKind::InvalidInput, "ファイルが見つかりません: " + *path));
    }
    read = csv_import::import_csv(fs::path(*path), format);
  } else {
    return std::unexpected(error_answer(ErrorKind::InvalidInput, kInputRequired));
  }
  if (!read) return std::unexpected(error_answer(ErrorKind::InvalidInput, read.error()));
  return std::move(*read);
}

/// The bars on one side of the stored ones.
struct Side {
  uint64_t count = 0;
  std::optional<std::string> end;
  std::optional<std::string> start;
};

struct DirectionChoice {
  Side append;
  Side prepend;
};

struct SkipReasons {
  uint64_t existing_range = 0;
  uint64_t official_duplicate = 0;
  uint64_t same_content = 0;
};

/// The preview of an import: what was read, then (when bars were read) the
/// periods and warnings, then either the choice of a side or the counts the
/// import would make. Members of a later part are left out of an earlier
/// answer; members in ascending key order.
struct PreviewAnswer {
  std::string detected_format;
  std::optional<DirectionChoice> direction_choice;
  std::optional<double> error_rate;
  /// Present from the second part on; null when nothing is stored.
  std::optional<std::optional<Period>> existing_period;
  /// Present in the counts; null when the bars meet or overlap.
  std::optional<std::optional<double>> gap_days;
  std::optional<Period> import_period;
  uint64_t parse_errors = 0;
  std::optional<Period> period;
  std::optional<SkipReasons> skip_reasons;
  std::optional<uint64_t> skipped_by_range;
  std::optional<std::string> source;
  uint64_t total_rows = 0;
  uint64_t valid_bars = 0;
  std::optional<bool> warmup_removed;
  std::optional<std::vector<std::string>> warnings;
  std::optional<uint64_t> will_insert;
  std::optional<uint64_t> will_skip;
  std::optional<uint64_t> will_update;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::Side> {
  using T = kovalin::server::Side;
  static constexpr std::string_view name = "Side";
  static constexpr auto fields = json::fields(required("count", &T::count),
                                              optional("end", &T::end), optional("start", &T::start));
};

template <>
struct Record<kovalin::server::DirectionChoice> {
  using T = kovalin::server::DirectionChoice;
  static constexpr std::string_view name = "DirectionChoice";
  static constexpr auto fields =
      json::fields(required("append", &T::append), required("prepend", &T::prepend));
};

template <>
struct Record<kovalin::server::SkipReasons> {
  using T = kovalin::server::SkipReasons;
  static constexpr std::string_view name = "SkipReasons";
  static constexpr auto fields = json::fields(required("existing_range", &T::existing_range),
                                              required("official_duplicate", &T::official_duplicate),
                                              required("same_content", &T::same_content));
};

template <>
struct Record<kovalin::server::PreviewAnswer> {
  using T = kovalin::server::PreviewAnswer;
  static constexpr std::string_view name = "PreviewAnswer";
  static constexpr auto fields = json::fields(
      required("detected_format", &T::detected_format),
      optional("direction_choice", &T::direction_choice).omit_if_none(),
      optional("error_rate", &T::error_rate).omit_if_none(),
      optional("existing_period", &T::existing_period).omit_if_none(),
      optional("gap_days", &T::gap_days).omit_if_none(),
      optional("import_period", &T::import_period).omit_if_none(),
      required("parse_errors", &T::parse_errors), optional("period", &T::period).omit_if_none(),
      optional("skip_reasons", &T::skip_reasons).omit_if_none(),
      optional("skipped_by_range", &T::skipped_by_range).omit_if_none(),
      optional("source", &T::source).omit_if_none(), required("total_rows", &T::total_rows),
      required("valid_bars", &T::valid_bars),
      optional("warmup_removed", &T::warmup_removed).omit_if_none(),
      optional("warnings", &T::warnings).omit_if_none(),
      optional("will_insert", &T::will_insert).omit_if_none(),
      optional("will_skip", &T::will_skip).omit_if_none(),
      optional("will_update", &T::will_update).omit_if_none());
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {
namespace {

Period period_of_bars(const OhlcBar& first, const OhlcBar& last) {
  return Period{jst_minute_text(last), jst_minute_text(first)};
}

Side side_answer(std::span<const OhlcBar> bars) {
  Side out;
  out.count = bars.size();
  if (!bars.empty()) {
    out.end = jst_minute_text(bars.back());
    out.start = jst_minute_text(bars.front());
  }
  return out;
}

/// Days between the bars to add and the stored ones when they do not
/// overlap; none otherwise or when either side is empty.
std::optional<double> gap_days_between(std::span<const OhlcBar> stored,
                                       std::span<const OhlcBar> retained) {
  if (stored.empty() || retained.empty()) return std::nullopt;
  const int64_t first_new = ts_of(retained.front());
  const int64_t last_new = ts_of(retained.back());
  const int64_t first_stored = ts_of(stored.front());
  const int64_t last_stored = ts_of(stored.back());
  if (first_new > last_stored) return static_cast<double>(first_new - last_stored) / 86'400.0;
  if (first_stored > last_new) return static_cast<double>(first_stored - last_new) / 86'400.0;
  return std::nullopt;
}

/// The import's refusal of bars that leave minutes out.
std::string hole_message(const data_import::Gap& gap) {
  std::string message(kHoleHead);
  message += hole_label(gap.from);
  message += " → ";
  message += hole_label(gap.to);
  message += kHoleTail;
  return message;
}

Response hole_refusal(const data_import::Gap& gap) {
  const HoleRefusal refusal{hole_message(gap), hole_label(gap.from), hole_label(gap.to)};
  return error_answer(Error(ErrorKind::Conflict, refusal.error), json::to_value(refusal));
}

Response import_answer(const LocalAppState& state, const data_import::ImportOutcome& outcome,
                       const CsvImportResult& csv) {
  std::shared_ptr<const Bars1mCache> cache;
  {
    std::shared_lock lock(state.bars_1m->lock);
    cache = state.bars_1m->value;
  }
  ImportAnswer answer;
  if (cache && !cache->empty()) {
    answer.period.end = jst_minute_text(cache->bars.back());
    answer.period.start = jst_minute_text(cache->bars.front());
  }
  answer.bars_imported = outcome.inserted;
  answer.bars_skipped_by_range = outcome.skipped_by_range;
  answer.bars_skipped_by_source = outcome.skipped_by_source;
  answer.bars_updated = outcome.updated;
  answer.batch_id = outcome.batch_id;
  answer.detected_format = std::string(csv_import::format_name(csv.detected_format));
  answer.skipped_rows = csv.skipped_rows;
  answer.total_bars_after_merge = outcome.total_bars_after_merge;
  answer.total_rows = csv.total_rows;
  answer.warnings = csv.warnings;
  return json_response(200, json::to_text(answer));
}

/// The stored 1-minute bars as the preview compares them; a file that is
/// missing or does not read counts as none.
std::vector<OhlcBar> stored_bars(const LocalAppState& state) {
  const fs::path path = state.instrument_dir / "de225d_1m.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  auto loaded = data_loader::load_bars_tf(path);
  if (!loaded) return {};
  return std::move(*loaded);
}

size_t code_points(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

/// The answer refusing `label` as the id of a new batch: too long to be sent
/// back in a request (400), or the id of a batch already stored (409).
std::optional<Response> label_refusal(const LocalAppState& state, const std::string& label) {
  if (label.empty()) return std::nullopt;
  if (const size_t n = code_points(label); n > kMaxBatchLabelChars) {
    return error_answer(ErrorKind::InvalidInput,
                        "取り込みラベルは " + std::to_string(kMaxBatchLabelChars) +
                            " 文字以内にしてください（" + std::to_string(n) + " 文字あります）");
  }
  auto db = lock_db(*state.db);
  if (!db) return std::move(db.error());
  // A lookup that fails leaves the question to the batch insert, which
  // refuses a used id before any bar is kept.
  auto found = local_db::get_batch((*db)->conn(), label);
  if (found && *found) {
    return error_answer(
        ErrorKind::Conflict,
        "取り込みラベル「" + label + "」は既に使われています。別のラベルを指定してください");
  }
  return std::nullopt;
}

}  // namespace

std::string temp_copy_name(std::string_view prefix, std::string_view file_name) {
  const size_t cut = file_name.find_last_of("/\\");
  const std::string_view name =
      cut == std::string_view::npos ? file_name : file_name.substr(cut + 1);
  std::string out(prefix);
  if (prefix.size() + name.size() <= kMaxNameBytes) return out += name;
  const size_t dot = name.find_last_of('.');
  const std::string_view extension =
      dot != std::string_view::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes
          ? name.substr(dot)
          : std::string_view();
  const std::string_view stem = name.substr(0, name.size() - extension.size());
  size_t keep = std::min(stem.size(), kMaxNameBytes - prefix.size() - extension.size());
  // Never half a character: back over the continuation bytes of the first
  // character left out.
  while (keep > 0 && keep < stem.size() &&
         (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  out += stem.substr(0, keep);
  out += extension;
  return out;
}

namespace {

Response import_under_guard(const LocalAppState& state, const json::Value& body_value) {
  const json::Value* body = &body_value;
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Held until the answer is built, on every path.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  const std::optional<CsvFormat> format = format_of(*body);
  const auto started = std::chrono::steady_clock::now();
  auto csv = read_csv_of(*body, format, kImportCopy);
  if (!csv) return std::move(csv.error());
  log_import_parsed(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count(),
                    csv->total_rows, csv->bars.size());

  const std::string* direction_text = text_member(*body, "direction");
  std::optional<std::string> direction;
  if (direction_text) direction = *direction_text;
  const std::string* label_text = text_member(*body, "batch_label");
  const std::string label = label_text ? *label_text : std::string();
  if (auto refused = label_refusal(state, label)) return std::move(*refused);

  data_import::TailImportRequest tail;
  tail.bars = csv->bars;
  tail.batch_label = label;
  tail.source = kSourceUser;
  tail.trigger = kTrigger;
  tail.allow_gap = false;
  auto appended = data_import::append_tail(state, std::move(tail));
  if (appended) return import_answer(state, *appended, *csv);
  if (const auto* gap = std::get_if<data_import::Gap>(&appended.error())) return hole_refusal(*gap);
  if (std::holds_alternative<data_import::Failed>(appended.error())) {
    return error_answer(ErrorKind::Internal, data_import::message_of(appended.error()));
  }
  log_import_full_merge(std::get<data_import::NotTail>(appended.error()).message);

  data_import::MergeImportRequest merge;
  merge.bars = std::move(csv->bars);
  merge.batch_label = label;
  merge.source = kSourceUser;
  merge.trigger = kTrigger;
  merge.direction = std::move(direction);
  auto merged = data_import::apply_import(state, std::move(merge));
  if (!merged) {
    return error_answer(data_import::kind_of(merged.error()),
                        data_import::message_of(merged.error()));
  }
  return import_answer(state, *merged, *csv);
}

}  // namespace

Reply import_data_handler(const LocalAppState& state, const Request& request,
                          blocking_pool::run_bound::RunBound* bound) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  // Reading and merging a CSV weighs like the other heavy runs. The write
  // guard is taken once the turn came, so that a stop of the process while
  // the import waits finds no write to wait for, and a queued import then
  // finds the guard held and writes nothing.
  auto work = [state, body = std::move(*body)]() -> Response {
    return import_under_guard(state, body);
  };
  return run_heavy(std::move(work), HeavyRun{.bytes = 0, .read_only = false}, bound);
}

Response import_preview_handler(const LocalAppState& state, const Request& request) {
  auto body = read_json<json::Value>(request);
  if (!body) return std::move(body.error());
  auto csv = read_csv_of(*body, format_of(*body), kPreviewCopy);
  if (!csv) return std::move(csv.error());
  return preview_answer(state, *csv);
}

Response preview_answer(const LocalAppState& state, const CsvImportResult& csv) {
  const std::vector<OhlcBar>& bars = csv.bars;

  PreviewAnswer o;
  o.detected_format = std::string(csv_import::format_name(csv.detected_format));
  o.parse_errors = csv.skipped_rows;
  o.total_rows = csv.total_rows;
  o.valid_bars = bars.size();
  if (bars.empty()) return json_response(200, json::to_text(o));

  std::vector<OhlcBar> stored = stored_bars(state);
  bool warmup_removed = false;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    warmup_removed = warmup_join::strip_for_import(
        (*db)->conn(), warmup_join::warmup_path_for(state), stored, bars);
  }
  o.existing_period.emplace();
  if (!stored.empty()) *o.existing_period = period_of_bars(stored.front(), stored.back());
  o.period = period_of_bars(bars.front(), bars.back());
  o.source = std::string(kSourceUser);
  o.warmup_removed = warmup_removed;
  // The import tries the tail first and refuses a hole there before any
  // merge; the preview tells so after the reader's warnings.
  std::vector<std::string> warnings = csv.warnings;
  if (const auto hole = data_import::tail_hole(state, stored, bars)) {
    warnings.push_back(hole_message(*hole));
  }
  o.warnings = std::move(warnings);

  // The import's own decision: the tail append where it takes the bars,
  // else the full merge. A provenance that cannot be read counts as none
  // recorded.
  std::optional<Response> db_error;
  const data_import::SourceLookup lookup = [&](std::span<const int64_t> times) {
    std::unordered_map<int64_t, std::string> out;
    auto db = lock_db(*state.db);
    if (!db) {
      db_error = std::move(db.error());
      return out;
    }
    if (auto got = local_db::get_bar_sources_bulk((*db)->conn(), times)) out = std::move(*got);
    return out;
  };
  auto plan = data_import::plan_import(stored, bars, "", kSourceUser, lookup);
  if (db_error) return std::move(*db_error);
  if (!plan && std::holds_alternative<data_import::BothSides>(plan.error())) {
    const data_update::OutsideRangeResult outside =
        data_update::filter_bars_outside_range(stored, bars);
    const std::span<const OhlcBar> all(outside.bars);
    o.direction_choice =
        DirectionChoice{side_answer(all.last(outside.after)), side_answer(all.first(outside.before))};
    o.skipped_by_range = outside.inside;
    return json_response(200, json::to_text(o));
  }
  if (!plan) return error_answer(ErrorKind::InvalidInput, data_import::message_of(plan.error()));

  uint64_t will_insert = 0;
  uint64_t will_update = 0;
  uint64_t skipped_by_range = 0;
  uint64_t official_duplicate = 0;
  uint64_t same_content = 0;
  std::vector<int64_t> skipped;
  std::span<const OhlcBar> retained;
  if (const auto& tail = plan->tail) {
    if (tail->changed) {
      will_insert = tail->inserted;
      will_update = tail->updated;
      retained = bars;
    } else {
      skipped_by_range = bars.size();
    }
  } else {
    retained = plan->merge.kept;
    skipped_by_range = plan->merge.skipped_by_range;
    // Counted as the merge would go, without building its bars; only the
    // times already held are decided by their provenance.
    const data_update::MergeMeetings meetings = data_update::meet_merge(stored, retained);
    const std::unordered_map<int64_t, std::string> sources = lookup(meetings.held);
    if (db_error) return std::move(*db_error);
    data_update::MergeCounts merged = data_update::decide_meetings(meetings, sources, kSourceUser);
    will_insert = merged.inserted;
    will_update = merged.updated;
    for (const int64_t ts : merged.skipped) {
      const auto it = sources.find(ts);
      if (it == sources.end() || it->second == local_db::kSourceOfficial) {
        ++official_duplicate;
      } else {
        ++same_content;
      }
    }
    skipped = std::move(merged.skipped);
  }

  o.import_period = retained.empty() ? period_of_bars(bars.front(), bars.back())
                                     : period_of_bars(retained.front(), retained.back());

  const double error_rate = csv.total_rows == 0 ? 0.0
                                                : static_cast<double>(csv.skipped_rows) /
                                                      static_cast<double>(csv.total_rows);
  o.error_rate = error_rate;
  o.gap_days = gap_days_between(stored, retained);
  o.skip_reasons = SkipReasons{skipped_by_range, official_duplicate, same_content};
  o.skipped_by_range = skipped_by_range;
  o.will_insert = will_insert;
  o.will_skip = skipped.size();
  o.will_update = will_update;
  return json_response(200, json::to_text(o));
}

void add_import_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/data/import", Group::B,
             [state](Request& req) -> Reply { return import_data_handler(state, req); });
  router.add(Method::Post, "/api/data/import/preview", Group::B,
             [state](Request& req) -> Reply { return import_preview_handler(state, req); });
}

}  // namespace kovalin::server
