/*
 * Turns the runtime error variant into text and to and from JSON. In JSON an error is an object
 * with a single member, whose name is the alternative and whose value holds that alternative's
 * members. The reader picks the alternative by name and hands the value to its codec; the writer
 * does the reverse through the variant's index.
 */
#include "zu225_vavivavu/r2/errors.hpp"

#include <type_traits>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::r2::errors {

std::string display_text(const R2RuntimeError& error) {
  if (const auto* e = std::get_if<InternalInvariantViolated>(&error)) {
    return "r2 internal invariant violated: " + e->reason;
  }
  // With two alternatives, a failed get_if leaves only this one, so std::get cannot throw unless
  // the variant is valueless. A further alternative would need its own branch here and in
  // debug_text.
  const auto& u = std::get<UnsupportedRuntimePath>(error);
  return "r2 runtime path not implemented in this PR: " + u.feature + " (tracked in " + u.issue +
         ")";
}

std::string debug_text(const R2RuntimeError& error) {
  if (const auto* e = std::get_if<InternalInvariantViolated>(&error)) {
    return "InternalInvariantViolated { reason: " + platform::text::debug_quoted(e->reason) + " }";
  }
  const auto& u = std::get<UnsupportedRuntimePath>(error);
  return "UnsupportedRuntimePath { feature: " + platform::text::debug_quoted(u.feature) + ", issue: " +
         platform::text::debug_quoted(u.issue) + " }";
}

}  // namespace zu225_vavivavu::r2::errors

namespace zu225_vavivavu::platform::json {

namespace {

using r2::errors::InternalInvariantViolated;
using r2::errors::R2RuntimeError;
using r2::errors::UnsupportedRuntimePath;

// The order must follow the alternatives of R2RuntimeError: write picks the name by v.index(), and
// read ties entries 0 and 1 to fixed types.
constexpr std::string_view kVariants[] = {"UnsupportedRuntimePath", "InternalInvariantViolated"};

// Peeks before reading so that a wrong kind of value is reported with the variant's own expecting
// text. An array is let through to the codec as well as an object. out is assigned only after a
// complete read, so a failure here leaves it unchanged.
template <class A>
bool read_struct_variant(Reader& r, R2RuntimeError& out, std::string_view expecting) {
  const auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k != Reader::Next::Object && k != Reader::Next::Array) return r.invalid_type(expecting);
  A alt;
  if (!Codec<A>::read(r, alt)) return false;
  out = std::move(alt);
  return true;
}

}  // namespace

bool Codec<R2RuntimeError>::read(Reader& r, R2RuntimeError& out) {
  const auto k = r.peek();
  if (k == Reader::Next::Error) return false;
  if (k == Reader::Next::String) {
    // A bare name would be a variant without members; both have members.
    std::string_view s;
    if (!r.read_string(s)) return false;
    const std::string name(s);
    for (std::string_view v : kVariants) {
      if (name == v) {
        return r.data_error("invalid type: unit variant, expected struct variant R2RuntimeError::" +
                            name);
      }
    }
    return r.data_error(detail::unknown_variant(name, kVariants, 2));
  }
  if (k != Reader::Next::Object) return r.invalid_type(expecting);
  if (!r.begin_object()) return false;
  std::string_view key;
  if (!r.next_member(key)) {
    // next_member returns false both for an empty object and for broken input. Only the empty
    // object gets this message; after a parse failure the error already recorded is kept.
    return !r.failed() && r.data_error("invalid type: map, expected variant identifier");
  }
  const std::string name(key);
  bool ok = false;
  if (name == kVariants[0]) {
    // Pushed around the read of the value and popped after success; on failure the function
    // returns with the key still pushed.
    r.push_key(kVariants[0]);
    ok = read_struct_variant<UnsupportedRuntimePath>(
        r, out, "struct variant R2RuntimeError::UnsupportedRuntimePath");
  } else if (name == kVariants[1]) {
    r.push_key(kVariants[1]);
    ok = read_struct_variant<InternalInvariantViolated>(
        r, out, "struct variant R2RuntimeError::InternalInvariantViolated");
  } else {
    return r.data_error(detail::unknown_variant(name, kVariants, 2));
  }
  if (!ok) return false;
  r.pop();
  // This call also consumes the end of the object. A second member is an error, and out has
  // already been assigned by then.
  if (r.next_member(key)) return r.data_error("invalid length 2, expected map with a single key");
  return !r.failed();
}

void Codec<R2RuntimeError>::write(Writer& w, const R2RuntimeError& v) {
  w.begin_object();
  w.key(kVariants[v.index()]);
  std::visit([&](const auto& alt) { json::write(w, alt); }, v);
  w.end_object();
}

}  // namespace zu225_vavivavu::platform::json

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// Explicit instantiation puts the code of these two codecs into this translation unit.
template struct Compiled<r2::errors::UnsupportedRuntimePath>;
template struct Compiled<r2::errors::InternalInvariantViolated>;

}  // namespace zu225_vavivavu::platform::json
