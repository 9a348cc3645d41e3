// The codecs of the records chart.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/models/backtest/chart.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

// The point codecs are defined here, before the records that hold them are
// compiled, so that writing a line's points takes their text inline.

bool Codec<models::backtest::PackedMinute>::read(Reader& r, models::backtest::PackedMinute& out) {
  // An Error from peek() ends the read with no message added here; any other token that is not a
  // string is reported as a wrong type before anything is consumed.
  auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k != Reader::Next::String) return r.invalid_type(expecting);
  std::string_view s;
  if (!r.read_string(s)) return false;
  // A string that exact_label_to_i64() gives no number for is a data error that quotes the text,
  // and `out` then keeps its earlier value.
  const std::optional<int64_t> i12 = models::bar_label::exact_label_to_i64(s);
  if (!i12) {
    std::string shown;
    append_quoted(shown, s);
    return r.data_error("invalid value: string " + shown + ", expected " + std::string(expecting));
  }
  out.i12 = *i12;
  return true;
}

void Codec<models::backtest::PackedMinute>::write(Writer& w,
                                                  const models::backtest::PackedMinute& v) {
  // The view is built with an explicit length of 16, so format_i12() has to fill the whole array
  // and no terminator is needed.
  char text[16];
  models::backtest::detail::format_i12(v.i12, text);
  w.string(std::string_view(text, 16));
}

// Puts the same 16 characters as write() into a text run, so both paths must keep formatting
// alike.
char* Codec<models::backtest::PackedMinute>::put_text(detail::TextRun& run, char* o,
                                                      const models::backtest::PackedMinute& v) {
  char text[16];
  models::backtest::detail::format_i12(v.i12, text);
  return detail::put_quoted(run, o, std::string_view(text, 16));
}

// The reader below hands non-null input to the int64_t codec, whose type errors carry that codec's
// own wording; this check keeps the two wordings equal.
static_assert(Codec<models::backtest::OptionalSecond>::expecting == Codec<int64_t>::expecting);

// Null reads as no second and any integer but one as a second. The exception is kNone, which the
// type reserves: let through, a number in the input would turn into an absent value.
bool Codec<models::backtest::OptionalSecond>::read(Reader& r,
                                                   models::backtest::OptionalSecond& out) {
  auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k == Reader::Next::Null) {
    out = std::nullopt;
    return r.read_null();
  }
  int64_t i14 = 0;
  if (!Codec<int64_t>::read(r, i14)) return false;
  if (i14 == models::backtest::OptionalSecond::kNone) {
    return r.data_error("invalid value: integer " + std::to_string(i14) + ", expected a second");
  }
  out = i14;
  return true;
}

// An absent second is written as null, which read() turns back into an absent one.
void Codec<models::backtest::OptionalSecond>::write(Writer& w,
                                                    const models::backtest::OptionalSecond& v) {
  if (v) Codec<int64_t>::write(w, *v);
  else w.null();
}

char* Codec<models::backtest::OptionalSecond>::put_text(detail::TextRun& run, char* o,
                                                        const models::backtest::OptionalSecond& v) {
  return v ? Codec<int64_t>::put_text(run, o, *v) : detail::put_null(o);
}

// Each line makes the compiler emit that record's codec here. The explicit specialisations above
// have to be declared before an instantiation uses them.
template struct Compiled<models::backtest::IndicatorPoint>;
template struct Compiled<models::backtest::IndicatorLine>;
template struct Compiled<models::backtest::OhlcBarJson>;
template struct Compiled<models::backtest::PbPointJson>;
template struct Compiled<models::backtest::ReplayPbPointJson>;
template struct Compiled<models::backtest::PbTrendBgSegment>;
template struct Compiled<models::backtest::ChartDataRequest>;
template struct Compiled<models::backtest::ChartDataResponse>;
template struct Compiled<models::backtest::BarTraceRequest>;
template struct Compiled<models::backtest::ObsField>;
template struct Compiled<models::backtest::BarObservation>;
template struct Compiled<models::backtest::BarTraceResponse>;

}  // namespace zu225_vavivavu::platform::json
