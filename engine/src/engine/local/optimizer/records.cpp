/*
 * Reads and writes a sort metric as JSON. Reading takes either a bare name or an object whose
 * single key is the name and whose value is null, and both forms end in the same table lookup. The
 * position in kSortMetricNames is cast to the enum and back, so the table must keep the order of
 * the enum's values.
 */
#include "zu225_vavivavu/engine/local/optimizer/records.hpp"

#include <iterator>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

namespace {

using engine::local::optimizer::kSortMetricNames;
using engine::local::optimizer::SortMetric;

// An object names exactly one variant.
constexpr const char* kNotOneVariant = "invalid type: map, expected enum SortMetric";

bool match_sort_metric(Reader& r, std::string_view text, SortMetric& out) {
  for (size_t i = 0; i < std::size(kSortMetricNames); ++i) {
    if (kSortMetricNames[i] == text) {
      out = static_cast<SortMetric>(i);
      return true;
    }
  }
  return r.data_error(detail::unknown_variant(text, kSortMetricNames, std::size(kSortMetricNames)));
}

}  // namespace

bool Codec<SortMetric>::read(Reader& r, SortMetric& out) {
  const auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k == Reader::Next::String) {
    std::string_view text;
    if (!r.read_string(text)) return false;
    return match_sort_metric(r, text, out);
  }
  if (k != Reader::Next::Object) return r.invalid_type(expecting);
  if (!r.begin_object()) return false;
  std::string_view key;
  // False means either an empty object or a reader error; failed() tells them apart.
  if (!r.next_member(key)) {
    if (r.failed()) return false;
    return r.data_error(kNotOneVariant);
  }
  // The key is only valid until the next call on the reader.
  const std::string name(key);
  if (!match_sort_metric(r, name, out)) return false;
  const auto vk = r.peek();
  if (vk == Reader::Next::Error) return false;
  if (vk != Reader::Next::Null) return r.invalid_type("unit variant");
  if (!r.read_null()) return false;
  // Asked again after the value to reject a second member.
  if (r.next_member(key)) {
    return r.data_error(kNotOneVariant);
  }
  return !r.failed();
}

void Codec<SortMetric>::write(Writer& w, SortMetric v) {
  const auto i = static_cast<size_t>(v);
  // A value outside the table is written as null, which read() does not accept back.
  if (i < std::size(kSortMetricNames))
    w.string(kSortMetricNames[i]);
  else
    w.null();
}

}  // namespace zu225_vavivavu::platform::json
