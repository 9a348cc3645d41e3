#pragma once
// The day and night sessions of the 1-minute bars and their file
// `session_boundaries.json` in the instrument folder.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::data_loader {

using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
template <class T>
using Result = zu225_vavivavu::platform::result::Result<T>;

/// Bars more than this many seconds apart lie in different sessions.
inline constexpr int64_t kSessionGapSeconds = 1'800;
inline constexpr std::string_view kSessionSymbol = "DE225D";

/// "day" when the Japan time of `utc_second_of_day` (0..86,399) is from
/// 08:00 up to but excluding 16:00, else "night".
std::string_view classify_session(uint32_t utc_second_of_day);

/// One row per run of bars (oldest first) whose neighbours lie at most
/// kSessionGapSeconds apart, typed by the session's first bar. A bar earlier
/// than the one before it never starts a session.
std::vector<SessionBoundaryRow> compute_session_boundaries(const std::vector<OhlcBar>& bars);

/// compute_session_boundaries() of bars given one at a time, oldest first,
/// for a series that is never held as a whole list.
class SessionBuilder {
 public:
  void add(const OhlcBar& bar);
  /// The rows of every bar added; the builder is spent.
  std::vector<SessionBoundaryRow> finish();

 private:
  std::vector<SessionBoundaryRow> rows_;
  OhlcBar first_;
  // Of the last bar only what its session's row takes.
  zu225_vavivavu::platform::civil_time::DateTime previous_datetime_;
  zu225_vavivavu::platform::decimal::Decimal previous_close_;
  int64_t previous_time_ = 0;
  size_t count_ = 0;
};

/// Writes the rows as an indented JSON array of string-only objects, times in
/// Japan time, through "<name>.json.tmp" beside `path`, flushed to the disk
/// and renamed over it. On failure `path` keeps its old content.
Result<void> save_sessions(const std::filesystem::path& path,
                           const std::vector<SessionBoundaryRow>& rows);

/// The rows of a file save_sessions() wrote (any RFC 3339 offset accepted);
/// fails as a whole on the first problem, with that problem's text.
Result<std::vector<SessionBoundaryRow>> load_sessions(const std::filesystem::path& path);

}  // namespace kovalin::data_loader
