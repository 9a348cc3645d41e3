#include "data_update.hpp"

#include <map>

#include "local_db.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::data_update {

namespace {

int64_t key_of(const OhlcBar& bar) {
  return zu225_vavivavu::platform::civil_time::to_unix_seconds(bar.datetime);
}

}  // namespace

bool source_may_replace(std::string_view stored_source, std::string_view importing_source,
                        int64_t ts) {
  if (stored_source == local_db::kSourceOfficial) {
    return importing_source == local_db::kSourceOfficial;
  }
  if (stored_source == local_db::kSourceUser) {
    if (importing_source == local_db::kSourceUser) return true;
    return importing_source == local_db::kSourceOfficial && ts >= kWarmupBoundary;
  }
  return false;
}

MergeWithSourceResult merge_bars_with_source(
    std::span<const OhlcBar> stored, const std::unordered_map<int64_t, std::string>& stored_sources,
    std::span<const OhlcBar> incoming, std::string_view source) {
  std::map<int64_t, OhlcBar> by_time;
  for (const OhlcBar& bar : stored) by_time.insert_or_assign(key_of(bar), bar);

  MergeWithSourceResult out;
  for (const OhlcBar& bar : incoming) {
    const int64_t k = key_of(bar);
    auto [it, inserted] = by_time.try_emplace(k, bar);
    if (inserted) {
      out.inserted.push_back(k);
      continue;
    }
    const auto known = stored_sources.find(k);
    const std::string_view present =
        known == stored_sources.end() ? local_db::kSourceOfficial : std::string_view(known->second);
    if (source_may_replace(present, source, k)) {
      it->second = bar;
      out.updated.push_back(k);
    } else {
      out.skipped.push_back(k);
    }
  }
  out.bars.reserve(by_time.size());
  for (auto& [k, bar] : by_time) out.bars.push_back(std::move(bar));
  return out;
}

OutsideRangeResult filter_bars_outside_range(std::span<const OhlcBar> range,
                                             std::span<const OhlcBar> bars) {
  OutsideRangeResult out;
  if (range.empty()) {
    out.bars.assign(bars.begin(), bars.end());
    return out;
  }
  const int64_t first = key_of(range.front());
  const int64_t last = key_of(range.back());
  for (const OhlcBar& bar : bars) {
    const int64_t k = key_of(bar);
    if (k < first) {
      out.bars.push_back(bar);
      ++out.before;
    } else if (k > last) {
      out.bars.push_back(bar);
      ++out.after;
    } else {
      ++out.inside;
    }
  }
  return out;
}

}  // namespace kovalin::data_update
