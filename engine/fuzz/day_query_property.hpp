#pragma once
// What the readers of the day query and of a tagging rule's body (both JSON
// texts stored in local.db) must do with any text, held by the fuzz targets
// and by the seed-corpus test: a text either is refused with a message, or
// reads as a value whose written text reads back as the same value and is
// written again as the same text. Validation either refuses and leaves the
// value as it was, or gives a value that validates to itself and round
// trips the same way.

#include <string>
#include <string_view>

#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/models/day_rules.hpp"

namespace day_query_property {

namespace dq = zu225_vavivavu::models::day_query;
namespace dr = zu225_vavivavu::models::day_rules;

struct Outcome {
  bool read = false;
  std::string fault;  // empty when every promise held
};

inline std::string query_round_trip(const dq::DayQuery& query) {
  const std::string written = dq::to_json(query);
  auto back = dq::read_query(written);
  if (!back) return "written query does not read back: " + back.error().text() + "\n" + written;
  if (*back != query) return "written query reads back as another:\n" + written;
  if (dq::to_json(*back) != written) return "query write -> read -> write differs:\n" + written;
  return "";
}

inline Outcome check_query(std::string_view text) {
  Outcome out;
  auto query = dq::read_query(text);
  if (!query) {
    if (query.error().message.empty()) out.fault = "a refusal without a message";
    return out;
  }
  out.read = true;
  if (std::string f = query_round_trip(*query); !f.empty()) return {true, f};
  for (const bool for_search : {false, true}) {
    dq::DayQuery checked = *query;
    auto ok = dq::validate_with(checked, for_search);
    if (!ok) {
      if (ok.error().message.empty()) return {true, "a validation refusal without a message"};
      if (checked != *query) return {true, "a refused query was changed"};
      continue;
    }
    dq::DayQuery again = checked;
    if (auto twice = dq::validate_with(again, for_search); !twice || again != checked) {
      return {true, "a validated query does not validate to itself"};
    }
    if (std::string f = query_round_trip(checked); !f.empty()) return {true, "validated: " + f};
  }
  return out;
}

inline std::string body_round_trip(const dr::RuleBody& body) {
  auto written = dr::RuleBody::to_json(body);
  if (!written) return "a body read from text is not written: " + written.error();
  auto back = dr::RuleBody::parse(*written);
  if (!back) return "written body does not read back: " + back.error() + "\n" + *written;
  if (*back != body) return "written body reads back as another:\n" + *written;
  auto again = dr::RuleBody::to_json(*back);
  if (!again || *again != *written) return "body write -> read -> write differs:\n" + *written;
  return "";
}

inline Outcome check_rule_body(std::string_view text) {
  Outcome out;
  auto body = dr::RuleBody::parse(text);
  if (!body) {
    if (!body.error().message.starts_with("条件の形が違います: "))
      out.fault = "refusal: " + body.error();
    return out;
  }
  out.read = true;
  if (std::string f = body_round_trip(*body); !f.empty()) return {true, f};
  auto valid = dr::validate_body(*body);
  if (!valid) {
    if (valid.error().message.empty()) return {true, "a validation refusal without a message"};
    return out;
  }
  auto twice = dr::validate_body(*valid);
  if (!twice || *twice != *valid) return {true, "a validated body does not validate to itself"};
  if (std::string f = body_round_trip(*valid); !f.empty()) return {true, "validated: " + f};
  return out;
}

}  // namespace day_query_property
