#pragma once
// The user's own 1-minute bars brought in from a CSV file given as text or
// as a path: the import itself (the tail append first, the full merge when
// the bars do not continue the series) and its dry run, the preview, which
// compares the file with the stored bar file and the provenance and writes
// nothing.
//
// A CSV given as text is copied into a private temporary folder of the
// request and read there; the folder is removed once the file was read.
//
// Log target: "kovalin::server".

#include <cstddef>
#include <string>
#include <string_view>

#include "csv_import.hpp"
#include "blocking_pool/run_bound.hpp"
#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"

namespace kovalin::server {

/// The longest batch label, in Unicode code points: the label becomes the
/// batch id, which the batch's undo request carries in its path.
inline constexpr size_t kMaxBatchLabelChars = 100;

/// POST /api/data/import {"format", "file_content", "file_name", "file_path",
/// "direction", "batch_label"}: under the write guard (503 or 409), the CSV
/// appended at the tail or merged as "user" data; 200 with the counts, the
/// layout and the loaded period; 409 with the hole's ends when the bars
/// leave minutes out, or for a batch label already used; 400 for missing
/// input, a NUL in a name, an unreadable CSV or one that is not a regular
/// file, a label over kMaxBatchLabelChars or bars on both sides without a
/// direction; 500 when a write failed. Past the body's check it is a heavy
/// run through `bound` (the process's run bound by default), and takes the
/// write guard once its turn came.
Reply import_data_handler(const local_state::LocalAppState& state, const Request& request,
                          blocking_pool::run_bound::RunBound* bound = nullptr);

/// POST /api/data/import/preview {"format", "file_content", "file_name",
/// "file_path"}: what the import of that CSV would insert, update and skip,
/// without the write guard and without writing. 400 for missing input or an
/// unreadable CSV.
Response import_preview_handler(const local_state::LocalAppState& state, const Request& request);

/// The preview's answer for a CSV already read: the four counts alone when
/// it holds no bars, else its comparison with the stored bars.
Response preview_answer(const local_state::LocalAppState& state,
                        const csv_import::CsvImportResult& csv);

/// The name of the temporary copy: `prefix` and the last component of
/// `file_name`, cut at "/" and at "\"; a name over 255 bytes is shortened on
/// a character boundary, keeping its extension.
std::string temp_copy_name(std::string_view prefix, std::string_view file_name);

/// The two routes above, in group B.
void add_import_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
