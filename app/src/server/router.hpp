#pragma once
// The route table of the local API, the readers of path parameters, query
// strings and JSON bodies, and the guard in front of everything that only
// lets the program's own page talk to the server.
//
// Routes are registered in two groups: group A goes straight to its handler,
// group B through the group's middleware. A request whose path names no
// route goes to the fallback (the static front end); a known path with an
// unlisted method is answered 405 with an `allow` header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/platform/json_body.hpp"

namespace kovalin::server {

enum class Group : uint8_t { A, B };

/// Wraps a handler of its group: it receives the request and the handler.
using Middleware = std::function<Reply(Request&, const Handler& next)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  /// Registers `handler` for `method` on `pattern` ("/api/rules/:id": a
  /// segment ":name" is a path parameter). A method registered twice on one
  /// pattern is a fault of the program and ends it.
  void add(Method method, std::string_view pattern, Group group, Handler handler);
  /// The middleware every route of `group` passes through.
  void set_middleware(Group group, Middleware middleware);
  /// Answers every request whose path names no route.
  void set_fallback(Handler fallback);

  /// Routes the request: the matched handler (through its group's
  /// middleware), 405 for a known path with another method, else the
  /// fallback (404 without one).
  Reply dispatch(Request& request) const;

  /// True when the path names a route (any method).
  bool knows_path(std::string_view path) const;
  /// The methods registered on the route the path names, in registration
  /// order; empty when none.
  std::vector<Method> methods_of(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Warn lines for refused requests, at most `lines_per_window` per window: a
/// caller refused for a plain reason (another port, a bad body) needs a
/// hint, and a flood of refusals must not fill the disk. The refusals left
/// out are counted into the next line that is written.
class RefusalLog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit RefusalLog(size_t lines_per_window = 20,
                      std::chrono::steady_clock::duration window = std::chrono::minutes(1),
                      Clock clock = [] { return std::chrono::steady_clock::now(); });

  /// "request refused: {status} {method} {path}: {reason}", with "{kind}: "
  /// before the reason when the refusal has one, when there is room in the
  /// window; path and reason are cut at 200 bytes.
  void refused(uint16_t status, const Request& request, std::string_view reason,
               std::optional<ErrorKind> kind = std::nullopt);

 private:
  const size_t lines_per_window_;
  const std::chrono::steady_clock::duration window_;
  const Clock clock_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  bool started_ = false;
  size_t written_ = 0;
  uint64_t left_out_ = 0;
};

/// The checks in front of the router that keep other web pages out of an API
/// without login: the `Host` header must be "127.0.0.1:<port>" or
/// "localhost:<port>", and an `Origin`, when sent, one of those with "http://"
/// in front; anything else is answered 403. The own page's preflight requests
/// to API routes are answered here, naming only that origin.
struct OriginGuard {
  uint16_t port = 0;
  /// Where this server's refusals are logged.
  std::shared_ptr<RefusalLog> refusals = std::make_shared<RefusalLog>();
};

/// Runs the guard, then the router; API answers to the own origin name it in
/// `access-control-allow-origin`. Every refusal (the guard's 403 and any 4xx
/// answer) is logged with its reason in the guard's refusal log.
Reply handle_request(const OriginGuard& guard, const Router& router, Request& request);


/// True when the request counts as user activity (a prefix test on the path).
bool is_user_activity_path(std::string_view path);

// ---------------------------------------------------------------------------
// Readers of a handler's inputs. Each gives the value or the plain-text answer
// to send instead; handlers read path parameters and the query before the body.

/// "%41" → "A"; nothing for a bad escape.
std::optional<std::string> percent_decode(std::string_view text);

/// The path parameter as text.
std::expected<std::string, Response> path_text(const Request& request, std::string_view name);
/// The path parameter as a signed 64-bit number; 400 "Invalid URL: …" else.
std::expected<int64_t, Response> path_i64(const Request& request, std::string_view name);

/// The query string as an object of texts ("+" is a space); a key given twice
/// or a bad escape is an error text.
std::expected<json::Value, std::string> query_object(std::string_view query);

/// Reads a record of text members from the query string; 400
/// "Failed to deserialize query string: …" when it does not fit.
template <class T>
std::expected<T, Response> read_query(const Request& request) {
  auto object = query_object(request.query);
  if (!object) {
    return std::unexpected(text_refusal(400, ErrorKind::InvalidInput,
                                        "Failed to deserialize query string: " + object.error()));
  }
  auto read = json::from_value<T>(*object);
  if (!read) {
    return std::unexpected(text_refusal(
        400, ErrorKind::InvalidInput, "Failed to deserialize query string: " + read.error().message));
  }
  return std::move(*read);
}

/// A body that cannot be read, as its plain-text refusal: a body too long is
/// TooLarge, any other (not JSON, broken, not the record) InvalidInput.
Response body_refusal(zu225_vavivavu::platform::json_body::Rejection rejection);

/// Reads a JSON body into T: 415, 413, 400 or 422 as plain text when it
/// cannot be read.
template <class T>
std::expected<T, Response> read_json(const Request& request) {
  namespace jb = zu225_vavivavu::platform::json_body;
  const std::string_view content_type = request.header("content-type");
  if (request.body_too_long) {
    return std::unexpected(body_refusal(*jb::check_envelope(content_type, jb::kBodyLimit + 1)));
  }
  auto read = jb::read_body<T>(content_type, request.body);
  if (!read) return std::unexpected(body_refusal(std::move(read.error())));
  return std::move(*read);
}

/// For endpoints whose body is optional: any body problem counts as no body.
template <class T>
std::optional<T> read_optional_json(const Request& request) {
  if (request.body_too_long) return std::nullopt;
  return zu225_vavivavu::platform::json_body::read_optional_body<T>(request.header("content-type"),
                                                                    request.body);
}

}  // namespace kovalin::server
