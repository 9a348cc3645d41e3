#pragma once
// A nested record that exercises every kind of member the JSON record layer
// reads, and the property both the fuzz target and the seed-corpus test hold it
// to: any input is answered without a crash, and whatever reads also writes
// and reads back to the same text.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/platform/json/codecs.hpp"

namespace fuzz_record {

namespace json = zu225_vavivavu::platform::json;

enum class Mode { Off, Soft, Hard };

struct Limit {
  double price = 0;
  std::optional<uint16_t> after;
};
struct Trail {
  double step = 0;
  uint8_t bars = 1;
};
struct Flat {};
using Exit = std::variant<Limit, Trail, Flat>;

struct Leaf {
  std::string name;
  Mode mode = Mode::Off;
  std::vector<std::vector<int16_t>> grid;
  std::optional<Exit> exit;
  json::Value extra;
  std::vector<Leaf> children;  // records nest as deep as the reader allows
};

struct Root {
  uint64_t id = 0;
  std::optional<std::string> label;
  std::vector<Leaf> leaves;
  std::map<std::string, Exit> exits;
  std::map<std::string, std::vector<Mode>> modes;
  json::Value params;
  int64_t offset = 0;
  __int128 wide = 0;
  bool flag = false;
  std::optional<std::vector<std::optional<double>>> series;
  std::shared_ptr<const Leaf> shared;
  std::pair<int8_t, std::string> pair;
};

}  // namespace fuzz_record

template <>
struct zu225_vavivavu::platform::json::Enum<fuzz_record::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array values = {json::variant(fuzz_record::Mode::Off, "off"),
                                        json::variant(fuzz_record::Mode::Soft, "soft"),
                                        json::variant(fuzz_record::Mode::Hard, "hard")};
};
template <>
struct zu225_vavivavu::platform::json::Record<fuzz_record::Limit> {
  static constexpr std::string_view name = "Limit";
  static constexpr auto fields =
      json::fields(json::required("price", &fuzz_record::Limit::price),
                   json::optional("after", &fuzz_record::Limit::after).omit_if_none());
};
template <>
struct zu225_vavivavu::platform::json::Record<fuzz_record::Trail> {
  static constexpr std::string_view name = "Trail";
  static constexpr auto fields = json::fields(json::required("step", &fuzz_record::Trail::step),
                                              json::defaulted("bars", &fuzz_record::Trail::bars));
};
template <>
struct zu225_vavivavu::platform::json::Record<fuzz_record::Flat> {
  static constexpr std::string_view name = "Flat";
  static constexpr bool deny_unknown = true;
  static constexpr auto fields = json::fields();
};
template <>
struct zu225_vavivavu::platform::json::Tagged<fuzz_record::Exit> {
  static constexpr std::string_view name = "Exit";
  static constexpr std::string_view tag_key = "type";
  static constexpr bool array_form = true;
  using variant_type = fuzz_record::Exit;
  static constexpr std::array<std::string_view, 3> tags = {"limit", "trail", "flat"};
};
template <>
struct zu225_vavivavu::platform::json::Record<fuzz_record::Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = json::fields(
      json::required("name", &fuzz_record::Leaf::name),
      json::defaulted("mode", &fuzz_record::Leaf::mode),
      json::defaulted("grid", &fuzz_record::Leaf::grid).omit_if_empty(),
      json::optional("exit", &fuzz_record::Leaf::exit),
      json::defaulted("extra", &fuzz_record::Leaf::extra),
      json::defaulted("children", &fuzz_record::Leaf::children).omit_if_empty());
};
template <>
struct zu225_vavivavu::platform::json::Record<fuzz_record::Root> {
  static constexpr std::string_view name = "Root";
  static constexpr auto fields = json::fields(
      json::required("id", &fuzz_record::Root::id),
      json::optional("label", &fuzz_record::Root::label),
      json::defaulted("leaves", &fuzz_record::Root::leaves),
      json::defaulted("exits", &fuzz_record::Root::exits),
      json::defaulted("modes", &fuzz_record::Root::modes),
      json::defaulted("params", &fuzz_record::Root::params),
      json::defaulted("offset", &fuzz_record::Root::offset).omit_if_zero(),
      json::defaulted("wide", &fuzz_record::Root::wide),
      json::defaulted("flag", &fuzz_record::Root::flag).omit_if_false(),
      json::defaulted("series", &fuzz_record::Root::series).omit_if_none(),
      json::optional("shared", &fuzz_record::Root::shared),
      json::defaulted("pair", &fuzz_record::Root::pair));
};

namespace fuzz_record {

/// What one input did: whether it read as a Root, and the broken promise when
/// there is one (empty when the layer kept every promise).
struct Outcome {
  bool read = false;
  std::string fault;
};

/// Reads `bytes` as a Root and checks the layer's promises on it:
/// - a refusal carries a message and a position inside the text;
/// - text that the generic reader refuses is refused by the record reader too
///   (out-of-range numbers in skipped values aside);
/// - a Root that reads writes text that reads back and writes the same text,
///   also when read from the parsed generic value of the input or of its output.
inline Outcome check_round_trip(std::string_view bytes) {
  Outcome out;
  auto fault = [&](std::string what) {
    out.fault = std::move(what);
    return out;
  };
  auto first = json::from_text<Root>(bytes);
  auto parsed = json::parse(bytes);
  if (!first) {
    const json::Error& e = first.error();
    if (e.message.empty()) return fault("a refusal without a message");
    if (e.line < 1 || e.line > bytes.size() + 1 || e.column > bytes.size() + 1) {
      return fault("a refusal at an impossible position: " + e.text());
    }
    return out;
  }
  out.read = true;
  if (!parsed) {
    // A skipped value is only checked for its form, so a number beyond the
    // range of a double may stand in a key the record does not know.
    if (parsed.error().message == "number out of range") return out;
    return fault("the record read text the generic reader refuses: " + parsed.error().text());
  }

  const std::string written = json::to_text(*first);
  auto second = json::from_text<Root>(written);
  if (!second) {
    return fault("written text does not read back: " + second.error().text() + "\n" + written);
  }
  const std::string rewritten = json::to_text(*second);
  if (rewritten != written) return fault("write -> read -> write differs:\n" + written + "\n" + rewritten);

  auto from_parsed = json::from_value<Root>(*parsed);
  if (!from_parsed) {
    return fault("the parsed input does not read: " + from_parsed.error().text());
  }
  if (json::to_text(*from_parsed) != written) {
    return fault("reading the parsed input gives other text:\n" + written + "\n" +
                 json::to_text(*from_parsed));
  }
  auto from_own_value = json::from_value<Root>(json::to_value(*first));
  if (!from_own_value) {
    return fault("the record's generic value does not read back: " + from_own_value.error().text());
  }
  if (json::to_text(*from_own_value) != written) {
    return fault("the record's generic value reads back as other text:\n" + written + "\n" +
                 json::to_text(*from_own_value));
  }
  auto reparsed = json::parse(written);
  if (!reparsed) return fault("written text is not JSON: " + reparsed.error().text());
  if (json::to_text(*reparsed) != json::to_text(json::to_value(*first))) {
    return fault("the generic value of the written text differs from the record's");
  }
  return out;
}

}  // namespace fuzz_record
