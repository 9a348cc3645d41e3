// The JSON record layer on a body of 10,000 trade-sized records: reading into
// the records and writing them, beside simdjson's DOM parse of the same bytes.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace json = zu225_vavivavu::platform::json;

namespace {

enum class Side { Long, Short };
// make_body casts 0 to 4 to this type, so it needs at least five enumerators numbered from 0; a
// new one also needs its text in the json::Enum table below.
enum class ExitReason { StopLoss, ProfitTake, TimeExit, SessionEnd, Reverse };

struct Trade {
  uint64_t id = 0;
  std::string trade_date;
  std::string entry_time;
  std::string exit_time;
  Side side = Side::Long;
  double entry_price = 0;
  double exit_price = 0;
  uint32_t quantity = 0;
  double pnl = 0;
  double pnl_points = 0;
  double commission = 0;
  uint32_t bars_held = 0;
  double mae = 0;
  double mfe = 0;
  ExitReason exit_reason = ExitReason::StopLoss;
  std::string signal;
  std::optional<double> stop_price;
  std::optional<double> target_price;
  uint8_t unit_index = 0;
  std::optional<std::string> note;
};

struct Body {
  std::vector<Trade> trades;
};

}  // namespace

// The specialisations stand outside the unnamed namespace because a template can be specialised
// only in a namespace that encloses it, and they come before the first use of json::to_text and
// json::from_text, which need them.
template <>
struct json::Enum<Side> {
  static constexpr std::string_view name = "Side";
  static constexpr std::array values = {json::variant(Side::Long, "long"),
                                        json::variant(Side::Short, "short")};
};
template <>
struct json::Enum<ExitReason> {
  static constexpr std::string_view name = "ExitReason";
  static constexpr std::array values = {
      json::variant(ExitReason::StopLoss, "stop_loss"),
      json::variant(ExitReason::ProfitTake, "profit_take"),
      json::variant(ExitReason::TimeExit, "time_exit"),
      json::variant(ExitReason::SessionEnd, "session_end"),
      json::variant(ExitReason::Reverse, "reverse")};
};
template <>
struct json::Record<Trade> {
  static constexpr std::string_view name = "Trade";
  // Ties each JSON key to its member. The keys are spelled out, so a renamed member keeps its key,
  // and a member added to Trade stays out of the mapping until it is listed here.
  static constexpr auto fields = json::fields(
      json::required("id", &Trade::id), json::required("trade_date", &Trade::trade_date),
      json::required("entry_time", &Trade::entry_time),
      json::required("exit_time", &Trade::exit_time), json::required("side", &Trade::side),
      json::required("entry_price", &Trade::entry_price),
      json::required("exit_price", &Trade::exit_price),
      json::required("quantity", &Trade::quantity), json::required("pnl", &Trade::pnl),
      json::required("pnl_points", &Trade::pnl_points),
      json::required("commission", &Trade::commission),
      json::required("bars_held", &Trade::bars_held), json::required("mae", &Trade::mae),
      json::required("mfe", &Trade::mfe), json::required("exit_reason", &Trade::exit_reason),
      json::required("signal", &Trade::signal), json::optional("stop_price", &Trade::stop_price),
      json::optional("target_price", &Trade::target_price),
      json::defaulted("unit_index", &Trade::unit_index), json::optional("note", &Trade::note));
};
template <>
struct json::Record<Body> {
  static constexpr std::string_view name = "Body";
  static constexpr auto fields = json::fields(json::required("trades", &Body::trades));
};

namespace {

constexpr size_t kTrades = 10'000;

// Builds the same records on every run from a fixed seed. The draws share one generator, so
// adding, removing or reordering one changes the values after it, and with them the text that the
// benchmarks read and write.
Body make_body() {
  std::mt19937_64 rng(20241105);
  std::uniform_int_distribution<int> ticks(-400, 400);
  std::uniform_int_distribution<int> minute(0, 59);
  std::uniform_real_distribution<double> frac(0, 1);
  static const char* signals[] = {"hlband_breakout", "ir_pullback", "シグナル足ブレイク",
                                  "pb_trend_turn", "timed_entry"};
  Body b;
  b.trades.reserve(kTrades);
  for (size_t i = 0; i < kTrades; ++i) {
    Trade t;
    t.id = 1'000'000 + i;
    const int day = 1 + static_cast<int>(i % 28);
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-11-%02d", day);
    t.trade_date = buf;
    std::snprintf(buf, sizeof buf, "2024-11-%02d %02d:%02d", day, 9 + static_cast<int>(i % 6),
                  minute(rng));
    t.entry_time = buf;
    std::snprintf(buf, sizeof buf, "2024-11-%02d %02d:%02d", day, 10 + static_cast<int>(i % 5),
                  minute(rng));
    t.exit_time = buf;
    t.side = i % 3 == 0 ? Side::Short : Side::Long;
    // Multiples of 5 from 36,000 to 40,000. The move below divides in integers, dropping the
    // fraction: a draw of 399 gives 99, or 495 points.
    t.entry_price = 38'000 + 5 * ticks(rng);
    const int move = ticks(rng) / 4;
    t.exit_price = t.entry_price + 5 * move;
    t.quantity = 1 + static_cast<uint32_t>(i % 4);
    // The sign turns a falling price into a gain for a short. Record 3 is a short of quantity 4:
    // if its exit lies 100 below its entry, pnl_points is 100, pnl 40,000 and commission 154.
    t.pnl_points = (t.side == Side::Long ? 1 : -1) * (t.exit_price - t.entry_price);
    t.pnl = t.pnl_points * 100 * t.quantity;
    t.commission = 38.5 * t.quantity;
    t.bars_held = static_cast<uint32_t>(1 + i % 120);
    t.mae = -frac(rng) * 250;
    t.mfe = frac(rng) * 300;
    t.exit_reason = static_cast<ExitReason>(i % 5);
    t.signal = signals[i % 5];
    // Three different cycles mix present and absent optionals: record 0 has stop, target and note,
    // record 1 has none, record 2 only a stop.
    if (i % 2 == 0) t.stop_price = t.entry_price - 50;
    if (i % 3 == 0) t.target_price = t.entry_price + 123.75;
    t.unit_index = static_cast<uint8_t>(i % 3);
    if (i % 10 == 0) t.note = "寄り付き直後のブレイク";
    b.trades.push_back(std::move(t));
  }
  return b;
}

const Body& body() {
  static const Body b = make_body();
  return b;
}
// The read benchmarks parse what our own writer made of body(), so a change to the writer's format
// also changes their input and byte count.
const std::string& body_text() {
  static const std::string text = json::to_text(body());
  return text;
}

void BM_JsonRead(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) {
    // The result lives for one pass, so the time includes freeing the 10,000 records as well as
    // building them.
    auto r = json::from_text<Body>(text);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->trades.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["records"] = kTrades;
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_JsonRead)->Unit(benchmark::kMillisecond);

void BM_SimdjsonDomParse(benchmark::State& state) {
  // simdjson may read past the end of its input, hence the padded copy, made once before the clock
  // runs. The parser is kept across passes and reuses its buffers; doc points into them and holds
  // only until the next parse.
  const simdjson::padded_string padded(body_text());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element doc;
    auto error = parser.parse(padded).get(doc);
    if (error) {
      state.SkipWithError(simdjson::error_message(error));
      break;
    }
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * padded.size()));
  state.SetLabel(simdjson::get_active_implementation()->name());
}
BENCHMARK(BM_SimdjsonDomParse)->Unit(benchmark::kMillisecond);

// The generic value of the same body, for comparison with the record reader.
void BM_JsonParseValue(benchmark::State& state) {
  const std::string& text = body_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseValue)->Unit(benchmark::kMillisecond);

void BM_JsonWrite(benchmark::State& state) {
  const Body& b = body();
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string each time, so its growth and release are part of the time; the size is saved in
    // bytes because the string is gone when the loop ends.
    std::string out = json::to_text(b);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonWrite)->Unit(benchmark::kMillisecond);

// The writer alone: the same buffer again, so that its growth (and the page
// faults of fresh memory) stay out of the figure.
void BM_JsonWriteReusedBuffer(benchmark::State& state) {
  const Body& b = body();
  std::string out;
  for (auto _ : state) {
    // Keeps the capacity, so after the first pass the buffer is already large enough. Without it
    // append_text would add each text to the last, and out.size() below would no longer be the
    // bytes of one pass.
    out.clear();
    json::append_text(out, b);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_JsonWriteReusedBuffer)->Unit(benchmark::kMillisecond);

}  // namespace
