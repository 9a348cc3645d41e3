#pragma once
// The result of an operation a user can make fail: a value, or an error of a
// kind with a Japanese message meant for that user. Nothing is thrown across
// module boundaries.
//
// The kind is what a caller decides on (the status an answer gets, whether to
// try again, whether the stop was asked for); the message is what a person
// reads. A caller never searches the message to decide.
//
// Most callers only pass the message on: they write it into an answer, a log
// line or a longer message, or compare it in a test. For them an Error still
// reads as its message (an implicit view of it, `+` and `==` with texts, and a
// text still makes an error of the default kind), so that only the places that
// decide by kind have to name one.

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace zu225_vavivavu::platform::result {

/// What a caller decides on when an operation fails.
enum class ErrorKind : uint8_t {
  /// The caller's input is wrong or does not fit what it names; asking again
  /// the same way fails the same way.
  InvalidInput,
  /// The input asks for more than is served at once.
  TooLarge,
  /// What the input names does not exist.
  NotFound,
  /// Another operation holds what this one needs, or the change would clash
  /// with what is stored (a name taken, a write in progress).
  Conflict,
  /// As many of these run as may; a later try may succeed.
  TooMany,
  /// The service cannot answer now (not started, data being replaced, a
  /// remote source out of reach); a later try may succeed.
  Unavailable,
  /// A remote source answered, but with something broken.
  UpstreamFailed,
  /// The work did not finish within its time.
  TimedOut,
  /// The work was stopped on request.
  Cancelled,
  /// Storage or the program itself failed; not the caller's doing.
  Internal,
};

/// "invalid_input", "not_found", …: the kind as a log line names it.
constexpr std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidInput: return "invalid_input";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::NotFound: return "not_found";
    case ErrorKind::Conflict: return "conflict";
    case ErrorKind::TooMany: return "too_many";
    case ErrorKind::Unavailable: return "unavailable";
    case ErrorKind::UpstreamFailed: return "upstream_failed";
    case ErrorKind::TimedOut: return "timed_out";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Internal: return "internal";
  }
  return "internal";
}

/// The failing side of a Result.
struct Error {
  ErrorKind kind = ErrorKind::InvalidInput;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string m) : kind(k), message(std::move(m)) {}
  /// A bare text is an error of the default kind.
  Error(std::string m) : message(std::move(m)) {}  // NOLINT: see the header comment
  Error(const char* m) : message(m) {}             // NOLINT: see the header comment

  /// The message, for callers that only pass it on.
  operator const std::string&() const noexcept { return message; }  // NOLINT
  operator std::string_view() const noexcept { return message; }     // NOLINT

  friend bool operator==(const Error&, const Error&) = default;
  friend bool operator==(const Error& e, std::string_view text) { return e.message == text; }
  friend bool operator==(const Error& e, const char* text) { return e.message == text; }
  friend bool operator==(const Error& e, const std::string& text) { return e.message == text; }

  friend std::string operator+(const Error& e, std::string_view tail) {
    std::string out = e.message;
    out += tail;
    return out;
  }
  friend std::string operator+(const Error& e, const char* tail) {
    return e + std::string_view(tail);
  }
  friend std::string operator+(const Error& e, const std::string& tail) {
    return e + std::string_view(tail);
  }
  friend std::string operator+(std::string head, const Error& e) {
    head += e.message;
    return head;
  }
  friend std::string operator+(const char* head, const Error& e) {
    return std::string(head) + e;
  }

  friend std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message; }
};

template <class T>
using Result = std::expected<T, Error>;

/// The failing side of a Result: `return fail("…");` (the default kind) or
/// `return fail(ErrorKind::NotFound, "…");`.
/// An Error passed on keeps its kind.
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}

}  // namespace zu225_vavivavu::platform::result
