/*
 * Labels boxes with their trading session and marks where each session starts and ends. The label
 * depends on the box's start time alone, while the marks come from comparing a box with its
 * neighbours, so the boxes must be in time order.
 */
#include "zu225_vavivavu/r2/aggregator/session_meta.hpp"

#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::r2::aggregator::session_meta {

namespace ct = platform::civil_time;

int64_t datetime_to_i14_jst(const ct::DateTime& utc) {
  return platform::packed_time::utc_to_jst_datetime_i14(utc);
}

BoxSession classify_session(int64_t start_i14) {
  if (!platform::packed_time::is_valid_i14(start_i14)) return BoxSession::Invalid;
  const int64_t t = platform::packed_time::hhmm_of_i14(start_i14);
  const int64_t date = platform::packed_time::date_of_i14(start_i14);
  // The calendar date of the start picks the timetable: 15:20 on 20241104 is past 1515 and so
  // Closed, while on 20241105 it is before 1545 and still Day.
  const bool new_hours = date >= 20241105;
  const int64_t day_end = new_hours ? 1545 : 1515;
  const int64_t night_open = new_hours ? 1700 : 1630;
  const int64_t night_end = new_hours ? 600 : 530;
  if (t >= 845 && t < day_end) return BoxSession::Day;
  if ((t >= night_end && t < 845) || (t >= day_end && t < night_open)) return BoxSession::Closed;
  return BoxSession::Night;
}

void derive_session_metadata(std::span<ParentBox> boxes) {
  const size_t n = boxes.size();
  if (n == 0) return;
  // Labels are filled in a pass of their own because the next loop also reads the label of the
  // following box.
  for (ParentBox& box : boxes) box.session = classify_session(box.start_i14);
  for (size_t i = 0; i < n; ++i) {
    ParentBox& box = boxes[i];
    box.is_session_start = i == 0 || box.session != boxes[i - 1].session;
    box.is_data_end = i + 1 == n;
    if (box.is_data_end) {
      box.is_session_end = true;
      box.next_session_start_i14 = std::nullopt;
    } else {
      box.is_session_end = box.session != boxes[i + 1].session;
      box.next_session_start_i14 =
          box.is_session_end ? std::optional<int64_t>(boxes[i + 1].start_i14) : std::nullopt;
    }
  }
}

}  // namespace zu225_vavivavu::r2::aggregator::session_meta
