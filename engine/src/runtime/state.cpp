/*
 * Sets up the runtime state of a strategy, with two bounded bar buffers of equal capacity that
 * drop their oldest bar when full, and optionally with data built beforehand.
 */
#include "zu225_vavivavu/runtime/state.hpp"

namespace zu225_vavivavu::runtime::state {

ConfirmedBarRingBuffer ConfirmedBarRingBuffer::with_capacity(uint64_t capacity) {
  ConfirmedBarRingBuffer ring;
  ring.capacity = capacity;
  return ring;
}

void ConfirmedBarRingBuffer::push(const OhlcBar& bar) {
  // Without this, a zero capacity would pass the size test below and pop from an empty buffer.
  if (capacity == 0) return;
  if (bars.size() >= capacity) bars.pop_front();
  bars.push_back(bar);
}

RuntimeState RuntimeState::make(StrategySpec strategy, uint32_t hl_band_length) {
  RuntimeState s;
  s.strategy = std::move(strategy);
  s.hl_band_length = hl_band_length;
  s.confirmed_1m = ConfirmedBarRingBuffer::with_capacity(kConfirmedBarCapacity);
  s.confirmed_parents = ConfirmedBarRingBuffer::with_capacity(kConfirmedBarCapacity);
  return s;
}

RuntimeState RuntimeState::make_with_prebuilt(StrategySpec strategy, uint32_t hl_band_length,
                                              V2PrebuiltData prebuilt) {
  RuntimeState s = make(std::move(strategy), hl_band_length);
  // Moved into a shared constant object, so holders of the pointer read one instance without
  // copying it.
  s.prebuilt = std::make_shared<const V2PrebuiltData>(std::move(prebuilt));
  return s;
}

}  // namespace zu225_vavivavu::runtime::state
