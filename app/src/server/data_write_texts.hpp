#pragma once
// What the endpoints that change market data (the CSV import, the deletions
// of user data and of a batch, the data-update apply) say: the prefixes of
// their failed steps, their log lines and the label of a hole's ends. Kept
// in one place because those endpoints share the texts the web page and the
// log readers know.
//
// Log target: "kovalin::server".

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http.hpp"

namespace kovalin::server {

// A failed step is answered 500 {"error": prefix + the error's own text}.
inline constexpr std::string_view kMetaSaveError = "メタ情報保存エラー: ";
inline constexpr std::string_view kSessionSaveError = "セッション保存エラー: ";
inline constexpr std::string_view kDataLoadError = "データ読み込みエラー: ";
inline constexpr std::string_view kBatchDeleteError = "バッチ削除エラー: ";
inline constexpr std::string_view kBinarySaveError = "バイナリ保存エラー: ";
inline constexpr std::string_view kBarSourcesDeleteError = "bar_sources削除エラー: ";

/// 500 {"error": prefix + error}.
Response step_failed(std::string_view prefix, std::string_view error);

/// Japan time of a UTC second count as "%m/%d %H:%M" (the ends of a hole
/// shown to the user); empty for a time outside the representable years.
std::string hole_label(int64_t unix_seconds);

/// "import parse: {}ms rows={} bars={}".
void log_import_parsed(int64_t elapsed_ms, uint64_t rows, uint64_t bars);
/// "import: 差分にできないので全件で入れる（{}）": the tail append did not apply.
void log_import_full_merge(std::string_view reason);

/// Warning "計算用データの出所の登録に失敗（起動時の照合で直す）: {}".
void log_warmup_register_failed(std::string_view error);
/// "Batch {} undone: {} bars removed, {} bars remaining".
void log_batch_undone(std::string_view batch_id, uint64_t removed, uint64_t remaining);
/// "User data deleted: {} bars removed, {} bars remaining".
void log_user_data_deleted(uint64_t removed, uint64_t remaining);

}  // namespace kovalin::server
