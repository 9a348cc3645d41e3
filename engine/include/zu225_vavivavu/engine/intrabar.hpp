#pragma once
// The view inside parent bars at 1-minute resolution, the list of session
// ends, and the packed minute number and clock readers every module uses on
// a Japan-time bar label.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::intrabar {

using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using platform::civil_time::MinuteLabel;

using models::bar_label::datetime_to_hhmm;
using models::bar_label::datetime_to_i64;
using models::bar_label::datetime_to_minute_of_day;
using models::bar_label::time_text_to_hhmm;
namespace detail {
using models::bar_label::detail::digit_at;
using models::bar_label::detail::two_digits_at;
}  // namespace detail

/// Which level a parent bar's minutes reached first.
enum class HitKind { Stop, Target };

struct IntrabarHit {
  HitKind kind = HitKind::Stop;
  double price = 0.0;    // the fill price: the level, or the open it gapped to
  MinuteLabel datetime;  // the minute that hit
};

/// A trade's maximum favourable and adverse excursions, in price points.
struct MfeMae {
  double mfe = 0.0;
  double mae = 0.0;
  friend bool operator==(const MfeMae&, const MfeMae&) = default;
};

/// One per-minute column of IntrabarData: values of its own, or a view of
/// columns the caller keeps (the run's own, where the parents are the
/// minutes), so that a run does not copy them. Read like a vector; a
/// column that views takes a copy of its own before it is changed.
template <class T>
class MinuteColumn {
 public:
  MinuteColumn() = default;
  MinuteColumn(std::initializer_list<T> values) : own_(values) {}
  MinuteColumn(std::vector<T> values) : own_(std::move(values)) {}  // NOLINT: a vector is a column
  static MinuteColumn viewing(std::span<const T> values) {
    MinuteColumn c;
    c.view_ = values;
    c.viewing_ = true;
    return c;
  }

  void push_back(const T& value) {
    take_copy();
    own_.push_back(value);
  }
  void reserve(size_t n) {
    take_copy();
    own_.reserve(n);
  }
  T& operator[](size_t i) {
    take_copy();
    return own_[i];
  }

  const T* data() const { return viewing_ ? view_.data() : own_.data(); }
  size_t size() const { return viewing_ ? view_.size() : own_.size(); }
  bool empty() const { return size() == 0; }
  const T& operator[](size_t i) const { return data()[i]; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + size(); }
  operator std::span<const T>() const { return {data(), size()}; }  // NOLINT

  friend bool operator==(const MinuteColumn& a, const MinuteColumn& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void take_copy() {
    if (!viewing_) return;
    own_.assign(view_.begin(), view_.end());
    view_ = {};
    viewing_ = false;
  }

  std::vector<T> own_{};
  std::span<const T> view_{};
  bool viewing_ = false;
};

/// The 1-minute bars under each parent bar: the parent's minutes are
/// `bar_ranges[i]`, a half-open range into the per-minute columns (empty when
/// the parent has no 1-minute data). Built once per run, then only read.
struct IntrabarData {
  /// Per 1-minute bar, in time order; prices 0.0 where a price has no double.
  MinuteColumn<double> highs;
  MinuteColumn<double> lows;
  MinuteColumn<double> opens;
  MinuteColumn<double> closes;
  /// The Japan-time minute of the bar start, packed YYYYMMDDhhmm; its label
  /// "%Y-%m-%d %H:%M" is label().
  MinuteColumn<int64_t> datetime_i;
  /// Every minute's label, kept only when some label is not the text of its
  /// packed minute (a year outside 0..9999); otherwise empty.
  std::vector<MinuteLabel> odd_labels;
  /// One per parent bar: [start, end) into the columns above.
  std::vector<std::pair<size_t, size_t>> bar_ranges;

  /// Both lists in ascending time order. A parent covers the minutes from its
  /// start up to the next parent's start; the last one as long as the gap
  /// between the last two parents when that is 60 s to 28,859 s, else 240
  /// minutes. Minutes before the first parent or after the last one's end
  /// belong to no parent.
  static IntrabarData build(std::span<const OhlcBar> parents, std::span<const OhlcBar> minutes);

  /// What build() gives when the parents are the minutes themselves, made
  /// from their columns (prices as build() reads them, packed minutes of
  /// labels "%Y-%m-%d %H:%M"), which it views: they must outlive it. Each
  /// parent is its own minute. Nothing unless the columns are of one length
  /// and the minutes strictly ascend, where build() could group them
  /// otherwise.
  static std::optional<IntrabarData> of_own_minutes(std::span<const double> highs,
                                                    std::span<const double> lows,
                                                    std::span<const double> opens,
                                                    std::span<const double> closes,
                                                    std::span<const int64_t> minutes);

  /// The label "%Y-%m-%d %H:%M" of minute `minute` (an index into the
  /// columns, which the caller keeps in range).
  MinuteLabel label(size_t minute) const;
  /// Its clock time hhmm, as datetime_to_hhmm() reads the label. Inline:
  /// the exit walks read it on every minute.
  int32_t hhmm(size_t minute) const {
    if (!odd_labels.empty()) return datetime_to_hhmm(odd_labels[minute].view());
    return static_cast<int32_t>(datetime_i[minute] % 10'000);
  }

  /// At least one parent has 1-minute data.
  bool has_data() const;
  /// False for an index outside the parents.
  bool bar_has_data(size_t parent) const;

  /// The first of stop and target that the parent's minutes reach, in time
  /// order: the first minute's open first (a gap fills at the open) unless
  /// `skip_open_test`, then each minute's high and low. Touching a level
  /// counts; when one minute reaches both, the target wins; an absent level
  /// never hits. Nothing for an index outside the parents, a parent without
  /// data, or no hit.
  std::optional<IntrabarHit> check_exit_within_bar(size_t parent, bool skip_open_test,
                                                   bool is_short, std::optional<double> stop,
                                                   std::optional<double> target) const;

  /// The best and worst price move (price points, each >= 0) of a trade
  /// over the minutes of parents `start_parent`..`end_parent` whose minute
  /// number lies within [entry_i, exit_i]. The whole entry minute counts;
  /// the exit minute counts only as the exit price. (0, 0) when an index is
  /// outside the parents or no minute counts.
  MfeMae calc_mfe_mae(size_t start_parent, size_t end_parent, int64_t entry_i, int64_t exit_i,
                      double entry_price, double exit_price, bool is_long) const;
};

/// One boundary bar of one session: in `ends` its last bar and closing
/// price, in `starts` its first bar and opening price.
struct SessionEnd {
  MinuteLabel datetime;    // Japan time "%Y-%m-%d %H:%M"
  int64_t datetime_i = 0;  // the same minute packed
  double price = 0.0;      // 0.0 where the stored price has no double
  bool is_day = false;
};

/// The sessions of a run, in time order. `starts` is filled only from
/// stored session rows.
struct SessionBoundaries {
  std::vector<SessionEnd> ends;
  std::vector<SessionEnd> starts;

  /// `bars` in ascending time order. A pause of 30 minutes or more between
  /// two bars ends a session, and so does the last bar. A session whose last
  /// bar lies at 07:00-15:59 Japan time is a day session, any other a night
  /// session.
  static SessionBoundaries from_1m_bars(std::span<const OhlcBar> bars);
  /// One end and one start per row, in row order; a row is a day session
  /// only when its type is exactly "day".
  static SessionBoundaries from_db(std::span<const SessionBoundaryRow> rows);

  /// The first end with from_i <= datetime_i <= to_i of an allowed kind
  /// (`day`, `night`; neither allows nothing), or null.
  const SessionEnd* find_in_range(int64_t from_i, int64_t to_i, bool day, bool night) const;
  /// The same over `starts`.
  const SessionEnd* find_start_in_range(int64_t from_i, int64_t to_i, bool day, bool night) const;
  /// The first start strictly after after_i of an allowed kind, or null.
  const SessionEnd* find_next_start_after(int64_t after_i, bool day, bool night) const;
};

}  // namespace zu225_vavivavu::engine::intrabar
