#pragma once
// Where each parent box stands in its trading session.

#include <cstdint>
#include <span>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/aggregator/parent_box.hpp"

namespace zu225_vavivavu::r2::aggregator::session_meta {

using parent_box::BoxSession;
using parent_box::ParentBox;

/// The Japan time of a UTC time packed as YYYYMMDDhhmmss.
int64_t datetime_to_i14_jst(const platform::civil_time::DateTime& utc);

/// The session of a box starting at `start_i14` (Japan time), by the
/// session hours in force on its date (the day session ran to 15:15 and the
/// night session opened at 16:30 before 2024-11-05; 15:45 and 17:00 since).
BoxSession classify_session(int64_t start_i14);

/// Sets every box's session, its start, end and data-end flags and the next
/// session's start. Sessions are compared by kind only: consecutive night
/// boxes of two trading days are one session.
void derive_session_metadata(std::span<ParentBox> boxes);

}  // namespace zu225_vavivavu::r2::aggregator::session_meta
