/*
 * Gives an empty V2PrebuiltData and a one-line debug text of a filled one. The text shows sizes,
 * map keys and flags instead of the contents, so it stays short for long histories; filter_logic
 * is the one text printed in full.
 */
#include "zu225_vavivavu/replay/prebuilt.hpp"

#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::replay::prebuilt {

namespace {

// Keys come in the iteration order of the map, so an ordered map with the keys 5 and 15 gives "[5,
// 15]". An empty map gives "[]".
template <class Map>
std::string keys_of(const Map& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(key);
  }
  return out + "]";
}

const char* flag(bool b) { return b ? "true" : "false"; }

}  // namespace

// Value initialization gives the members their defaults, or zero where they have none.
V2PrebuiltData V2PrebuiltData::empty() { return V2PrebuiltData{}; }

std::string debug_text(const V2PrebuiltData& d) {
  std::string out = "V2PrebuiltData { signals_len: " + std::to_string(d.signals.size());
  out += ", reverse_schedule_entries_len: " + std::to_string(d.reverse_schedule.entries.size());
  out += ", session_boundaries_len: " + std::to_string(d.session_boundaries.size());
  out += ", parent_datetimes_i_len: " + std::to_string(d.parent_datetimes_i.size());
  out += ", parent_closes_len: " + std::to_string(d.parent_closes.size());
  // The std::string around the literal is needed: flag returns a const char*, and two C strings
  // cannot be added with +.
  out += std::string(", session_boundaries_helper_is_some: ") +
         flag(d.session_boundaries_helper.has_value());
  out += ", pb_trend_events_by_tf_keys: " + keys_of(d.pb_trend_events_by_tf);
  out += ", indicator_computed_by_tf_keys: " + keys_of(d.indicator_computed_by_tf);
  out += std::string(", mtf_filter_ctx_is_some: ") + flag(d.mtf_filter_ctx.has_value());
  out += ", parent_conditions_len: " + std::to_string(d.parent_conditions.size());
  // Quoting keeps an empty text visible and sets the value apart from the field names around it.
  out += ", filter_logic: " + platform::text::debug_quoted(d.filter_logic);
  out += ", filter_computed_len: " + std::to_string(d.filter_computed.size());
  out += ", filter_datetime_to_idx_len: " + std::to_string(d.filter_datetime_to_idx.size());
  out += std::string(", filter_has_pb_trend: ") + flag(d.filter_has_pb_trend);
  out += ", filter_pb_events_len: " + std::to_string(d.filter_pb_events.size());
  out += ", parent_highs_len: " + std::to_string(d.parent_highs.size());
  out += ", parent_lows_len: " + std::to_string(d.parent_lows.size());
  out += ", parent_datetimes_len: " + std::to_string(d.parent_datetimes.size());
  return out + " }";
}

}  // namespace zu225_vavivavu::replay::prebuilt
