/*
 * Writes the cache's contents into one text and hashes it. Column sizes come first, then the
 * entries row by row, then the wide labels, so a changed value, length or order changes the text
 * that is hashed.
 */
#include "zu225_vavivavu/testing/cache_digest.hpp"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "zu225_vavivavu/platform/siphash.hpp"

namespace zu225_vavivavu::testing::cache_digest {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
using models::market_data::Bars1mCache;
using models::market_data::OhlcBar;

std::string digest_of(const Bars1mCache& c) {
  std::string text;
  // The space keeps neighbours apart: 1 then 23 would otherwise read the same as 12 then 3.
  const auto put = [&text](auto v) {
    text += std::to_string(v);
    text += ' ';
  };
  for (const size_t n : {c.bars.size(), c.open.size(), c.high.size(), c.low.size(), c.close.size(),
                         c.volume.size(), c.labels.size(), c.datetime_i12.size(),
                         c.jst_dates.size(), c.jst_minutes.size(), c.wide_labels.size()}) {
    put(n);
  }
  for (const auto& codes : c.slot_codes) put(codes.size());
  for (size_t i = 0; i < c.size(); ++i) {
    const OhlcBar& b = c.bars[i];
    put(ct::to_unix_seconds(b.datetime));
    for (const dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      text += dec::to_string(*p) + ' ';
    }
    put(b.volume);
    for (const double v : {c.open[i], c.high[i], c.low[i], c.close[i], c.volume[i]}) {
      // Hashes the bit pattern because decimal text could round away a small difference; 0.0 and
      // -0.0 also stay distinct.
      put(std::bit_cast<uint64_t>(v));
    }
    text.append(c.labels[i].data(), c.labels[i].size());
    put(c.datetime_i12[i]);
    put(c.jst_dates[i].year);
    put(c.jst_dates[i].month);
    put(c.jst_dates[i].day);
    put(c.jst_minutes[i]);
    for (const auto& codes : c.slot_codes) put(codes[i]);
    text += c.label(i);
    text += '\n';
  }
  for (const auto& [at, label] : c.wide_labels) {
    put(at);
    text += label.view();
    text += '\n';
  }
  // Sixteen digits and the terminating zero; the format pads with leading zeros, so the length is
  // constant.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(platform::siphash::siphash13_zero_keys(text)));
  return hex;
}

}  // namespace zu225_vavivavu::testing::cache_digest
