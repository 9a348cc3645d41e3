#pragma once
// The view inside parent bars at 1-minute resolution, the list of session
// ends, and the packed minute number and clock readers every module uses on
// a Japan-time bar label.

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/bar_label.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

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

/// A parent bar's minutes: a half-open range [first, second) into the
/// per-minute columns.
using MinuteRange = std::pair<size_t, size_t>;

/// A random-access iterator over any list of ranges read by index
/// (`Ranges::operator[]` giving a MinuteRange by value); it yields ranges by
/// value, and `->` reads the one it points at.
template <class Ranges>
class RangeIterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = MinuteRange;
  using difference_type = std::ptrdiff_t;
  using pointer = const MinuteRange*;
  using reference = MinuteRange;

  RangeIterator() = default;
  RangeIterator(const Ranges* ranges, size_t index) : ranges_(ranges), index_(index) {}

  MinuteRange operator*() const { return (*ranges_)[index_]; }
  const MinuteRange* operator->() const {
    current_ = (*ranges_)[index_];
    return &current_;
  }
  MinuteRange operator[](difference_type n) const { return *(*this + n); }
  RangeIterator& operator++() {
    ++index_;
    return *this;
  }
  RangeIterator operator++(int) {
    RangeIterator before = *this;
    ++index_;
    return before;
  }
  RangeIterator& operator--() {
    --index_;
    return *this;
  }
  RangeIterator operator--(int) {
    RangeIterator before = *this;
    --index_;
    return before;
  }
  RangeIterator& operator+=(difference_type n) {
    index_ = static_cast<size_t>(static_cast<difference_type>(index_) + n);
    return *this;
  }
  RangeIterator& operator-=(difference_type n) { return *this += -n; }
  friend RangeIterator operator+(RangeIterator it, difference_type n) { return it += n; }
  friend RangeIterator operator+(difference_type n, RangeIterator it) { return it += n; }
  friend RangeIterator operator-(RangeIterator it, difference_type n) { return it -= n; }
  friend difference_type operator-(const RangeIterator& a, const RangeIterator& b) {
    return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
  }
  friend bool operator==(const RangeIterator& a, const RangeIterator& b) {
    return a.index_ == b.index_;
  }
  friend auto operator<=>(const RangeIterator& a, const RangeIterator& b) {
    return a.index_ <=> b.index_;
  }

 private:
  const Ranges* ranges_ = nullptr;
  size_t index_ = 0;
  mutable MinuteRange current_{};
};

/// One MinuteRange per parent bar, read like a span of them: ranges stored
/// elsewhere (which must outlive the view), or, where each parent bar is its
/// own minute, (i, i + 1) worked out on read, so that no table of them is
/// written for the minutes of years.
class ParentRangesView {
 public:
  using iterator = RangeIterator<ParentRangesView>;
  using const_iterator = iterator;

  ParentRangesView() = default;
  ParentRangesView(std::span<const MinuteRange> stored)  // NOLINT: stored ranges are a view
      : stored_(stored), size_(stored.size()) {}
  ParentRangesView(const std::vector<MinuteRange>& stored)  // NOLINT
      : ParentRangesView(std::span<const MinuteRange>(stored)) {}
  /// `parents` parent bars, parent i being minute i alone.
  static ParentRangesView each_its_own_minute(size_t parents) {
    ParentRangesView v;
    v.size_ = parents;
    v.own_minutes_ = true;
    return v;
  }

  /// Parent i is minute i alone, for every i.
  bool each_its_own_minute() const { return own_minutes_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// `parent` < size().
  MinuteRange operator[](size_t parent) const {
    return own_minutes_ ? MinuteRange{parent, parent + 1} : stored_[parent];
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size_}; }

 private:
  std::span<const MinuteRange> stored_{};
  size_t size_ = 0;
  bool own_minutes_ = false;
};

/// The ranges IntrabarData keeps, read like a vector of them: ranges of
/// their own, or only a count where each parent is its own minute. Written
/// like a vector too (tests build their own); a write stores the counted
/// ranges first.
class ParentRanges {
 public:
  using iterator = RangeIterator<ParentRanges>;
  using const_iterator = iterator;

  ParentRanges() = default;
  ParentRanges(std::initializer_list<MinuteRange> ranges) : stored_(ranges) {}
  ParentRanges(std::vector<MinuteRange> ranges)  // NOLINT: a vector is a list of ranges
      : stored_(std::move(ranges)) {}
  static ParentRanges each_its_own_minute(size_t parents) {
    ParentRanges r;
    r.own_count_ = parents;
    r.own_minutes_ = true;
    return r;
  }

  ParentRangesView view() const {
    return own_minutes_ ? ParentRangesView::each_its_own_minute(own_count_)
                        : ParentRangesView(stored_);
  }
  operator ParentRangesView() const { return view(); }  // NOLINT: read through the view

  bool each_its_own_minute() const { return own_minutes_; }
  size_t size() const { return own_minutes_ ? own_count_ : stored_.size(); }
  bool empty() const { return size() == 0; }
  /// `parent` < size().
  MinuteRange operator[](size_t parent) const {
    return own_minutes_ ? MinuteRange{parent, parent + 1} : stored_[parent];
  }
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, size()}; }

  void push_back(const MinuteRange& r) {
    store();
    stored_.push_back(r);
  }
  void emplace_back(size_t first, size_t end) {
    store();
    stored_.emplace_back(first, end);
  }
  void reserve(size_t n) {
    store();
    stored_.reserve(n);
  }
  void resize(size_t n) {
    store();
    stored_.resize(n);
  }
  void assign(size_t n, const MinuteRange& r) {
    store();
    stored_.assign(n, r);
  }
  void clear() {
    store();
    stored_.clear();
  }
  MinuteRange& back() {
    store();
    return stored_.back();
  }

  friend bool operator==(const ParentRanges& a, const ParentRanges& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const ParentRanges& a, const std::vector<MinuteRange>& b) {
    return a == ParentRanges(b);
  }

 private:
  void store() {
    if (!own_minutes_) return;
    stored_.resize(own_count_);
    for (size_t i = 0; i < own_count_; ++i) stored_[i] = {i, i + 1};
    own_minutes_ = false;
    own_count_ = 0;
  }

  std::vector<MinuteRange> stored_{};
  size_t own_count_ = 0;
  bool own_minutes_ = false;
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
  /// One per parent bar: [start, end) into the columns above; of_own_minutes()
  /// keeps only their count.
  ParentRanges bar_ranges;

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
  /// otherwise; with `known_to_ascend` the caller vouches for that and the
  /// minutes are not read.
  static std::optional<IntrabarData> of_own_minutes(std::span<const double> highs,
                                                    std::span<const double> lows,
                                                    std::span<const double> opens,
                                                    std::span<const double> closes,
                                                    std::span<const int64_t> minutes,
                                                    bool known_to_ascend = false);

  /// The label "%Y-%m-%d %H:%M" of minute `minute` (an index into the
  /// columns, which the caller keeps in range). Inline: every trade reads
  /// two.
  MinuteLabel label(size_t minute) const {
    if (!odd_labels.empty()) return odd_labels[minute];
    MinuteLabel out;
    platform::packed_time::write_minute_label(datetime_i[minute], out.chars.data());
    out.size = 16;
    return out;
  }
  /// Its clock time hhmm, as datetime_to_hhmm() reads the label. Inline:
  /// the exit walks read it on every minute.
  int32_t hhmm(size_t minute) const {
    if (!odd_labels.empty()) return datetime_to_hhmm(odd_labels[minute].view());
    return static_cast<int32_t>(datetime_i[minute] % 10'000);
  }

  /// True when this is of_own_minutes() over exactly `minutes` (the same
  /// storage, viewed): those minutes are then known to strictly ascend.
  /// False whenever that is not certain.
  bool views_own_minutes(std::span<const int64_t> minutes) const {
    return bar_ranges.each_its_own_minute() &&
           datetime_i.data() == minutes.data() && datetime_i.size() == minutes.size();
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
