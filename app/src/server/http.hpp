#pragma once
// The requests and answers of the local HTTP server as plain records, so that
// handlers, the router and the middleware never see the network library.
//
// A handler answers at once with a Response, or hands back a PendingReply that
// another thread completes later (work on the blocking pool). While a reply is
// pending the connection watches its client: when the client goes away the
// reply is abandoned, and whatever it was asked to hold is released then.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blocking_pool.hpp"
#include "server/error_response.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;

enum class Method : uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };

/// "GET", "POST", …; "OTHER" for a method the router does not know.
std::string_view method_name(Method m);
/// The method of an HTTP method token (exact, upper case); Other when unknown.
Method method_from_name(std::string_view name);

/// A header; names are kept in lower case.
struct Header {
  std::string name;
  std::string value;
};

struct Request {
  Method method = Method::Get;
  /// The request target as sent (path and query).
  std::string target;
  /// The target's path, still percent-encoded ("/" when the target has none).
  std::string path;
  /// The text after the first "?", without it; empty when there is none.
  std::string query;
  std::vector<Header> headers;
  std::string body;
  /// The body was longer than the body limit and was not read.
  bool body_too_long = false;
  /// Path parameters of the matched route, percent-decoded; set by the router.
  std::vector<std::pair<std::string, std::string>> params;

  /// The first header of that lower-case name, or "".
  std::string_view header(std::string_view lower_name) const;
  bool has_header(std::string_view lower_name) const;
  /// The path parameter of that name, or nullptr.
  const std::string* param(std::string_view name) const;
};

struct Response {
  uint16_t status = 200;
  std::vector<Header> headers;
  std::string body;
  /// Kept until the answer has been written or dropped: its place in the
  /// memory that answers in flight may hold.
  std::shared_ptr<void> keep;
  /// For an error answer, what it answers: its kind and the reason a refusal
  /// is logged with. None for an answer that is no error, or whose body is
  /// all there is to tell.
  std::optional<Error> error;

  /// Replaces every header of that lower-case name by one with `value`.
  void set_header(std::string_view lower_name, std::string_view value);
  /// The first header of that lower-case name, or "".
  std::string_view header(std::string_view lower_name) const;
};

/// A response with a JSON body and its content type.
Response json_response(uint16_t status, std::string json_text);
inline Response json_response(uint16_t status, const json::Value& value) {
  return json_response(status, json::to_text(value));
}
/// A guard's or handler's error answer as it stands.
Response json_response(const ErrorResponse& error);
/// A plain-text (UTF-8) response.
Response text_response(uint16_t status, std::string text);
/// A plain-text refusal: `text` as the body with `status`, and `kind` with the
/// text as the reason the router logs it with.
Response text_refusal(uint16_t status, ErrorKind kind, std::string text);
/// The JSON object {"error": message} with the status of `kind`.
Response error_answer(ErrorKind kind, std::string_view message);
inline Response error_answer(const Error& error) {
  return error_answer(error.kind, error.message);
}
/// `body` with the status of `error`'s kind, for an answer that tells more than
/// its message; `error.message` is the reason a refusal is logged with.
Response error_answer(Error error, const json::Value& body);
/// {"error": message} with a status that is not its kind's own: one a remote
/// service answered, passed on.
Response passed_on_error(uint16_t status, ErrorKind kind, std::string_view message);
/// {"error": message, "reason": reason} with the status of `kind`: a refusal
/// the page tells apart from others by its reason.
Response reasoned_error_answer(ErrorKind kind, std::string message, std::string_view reason);
/// 200 {"ok": true}: a change that has nothing more to tell.
Response ok_answer();

/// An answer that comes later. Complete it once from any thread; it may be
/// abandoned first (the client went away), and then the answer is dropped.
class PendingReply {
 public:
  PendingReply() = default;
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  /// Hands the answer over; only the first of complete/abandon counts. The
  /// holds are released before the answer goes out.
  void complete(Response response);
  /// Drops the holds; a later complete does nothing.
  void abandon();
  /// Keeps `hold` alive until the reply is completed or abandoned (at once
  /// when it already is).
  void hold(std::shared_ptr<void> hold);
  /// `ready` is called once with the answer, on the completing thread (or at
  /// once when the answer is already there); never after abandon.
  void on_ready(std::function<void(Response)> ready);
  bool done() const;

 private:
  enum class State { Waiting, Completed, Abandoned };
  mutable std::mutex mutex_;
  State state_ = State::Waiting;
  std::optional<Response> response_;
  std::function<void(Response)> ready_;
  std::vector<std::shared_ptr<void>> holds_;
};

/// What a handler gives back: an answer now, or one that comes later.
struct Reply {
  Reply(Response r) : now(std::move(r)) {}  // NOLINT: an answer is a reply
  Reply(std::shared_ptr<PendingReply> p) : later(std::move(p)) {}  // NOLINT

  std::optional<Response> now;
  std::shared_ptr<PendingReply> later;
};

using Handler = std::function<Reply(Request&)>;

using blocking_pool::post_blocking;
/// `work()`'s answer, or 500 when it throws (the panic is reported): every
/// handler's work that runs off the server's own threads goes through it.
Response run_guarded(const std::function<Response()>& work);
/// Runs `work` on the process's blocking pool (larger than the core count,
/// since work that outlived its time-out keeps its thread); the reply is its
/// answer, or 500 when it throws.
Reply run_blocking(std::function<Response()> work);
/// Makes `reply` the answer of `on_timeout()` when nothing else has answered
/// it `timeout` from now; the call returned stops the wait once the work has
/// answered.
std::function<void()> answer_on_timeout(std::shared_ptr<PendingReply> reply,
                                        std::chrono::milliseconds timeout,
                                        std::function<Response()> on_timeout);
/// The same with a time-out: when `work` has not answered after `timeout`, the
/// reply is `on_timeout()`; the work is not stopped and its answer is dropped.
Reply run_blocking(std::function<Response()> work, std::chrono::milliseconds timeout,
                   std::function<Response()> on_timeout);

}  // namespace kovalin::server
