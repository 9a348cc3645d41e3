#include "server/router.hpp"

#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app_logging.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace kovalin::server {

namespace {

// The parts are views into the given path and live no longer than it does. A trailing slash
// counts: "/a/" gives "a" and an empty part, so it does not match the pattern "/a". A path without
// a leading slash gives no parts.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// For a parameter the text is its name without the colon, and for a fixed segment the text to be
// met exactly.
struct Segment {
  std::string text;
  bool is_param = false;
};

struct MethodEntry {
  Method method;
  Group group;
  Handler handler;
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  std::vector<MethodEntry> methods;
};

// The second argument must already be in lower case; only ASCII letters of the first are folded.
bool lower_equals(std::string_view a, std::string_view lower_b) {
  if (a.size() != lower_b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_b[i]) return false;
  }
  return true;
}

/// The route a path names. A parameter that cannot be decoded still names
/// its route (the request is then answered 400 "Invalid URL: …"); an empty
/// one names none.
struct Match {
  const Route* route = nullptr;
  std::vector<std::pair<std::string, std::string>> params;
  /// Why a parameter could not be decoded; empty when all could.
  std::string bad_param;
};

}  // namespace

struct Router::Impl {
  // Matches hold pointers into this vector, so adding a route while a match is in use could leave
  // it dangling.
  std::vector<Route> routes;
  // Indexed by the numeric value of Group, so a third group needs a larger array.
  std::array<Middleware, 2> middleware;
  Handler fallback;

  Match match(std::string_view path) const {
    const auto parts = split_path(path);
    for (const auto& route : routes) {
      // The first route registered wins, and later ones are not tried even if it lacks the method.
      // With "/a/:x" added before "/a/b", a request for "/a/b" goes to the former.
      if (names(route, parts)) return decode(route, parts);
    }
    return {};
  }

 private:
  static bool names(const Route& route, const std::vector<std::string_view>& parts) {
    if (route.segments.size() != parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Segment& s = route.segments[i];
      // Fixed segments are compared undecoded, so "/%61pi" does not match "/api".
      if (s.is_param ? parts[i].empty() : s.text != parts[i]) return false;
    }
    return true;
  }

  static Match decode(const Route& route, const std::vector<std::string_view>& parts) {
    Match m;
    m.route = &route;
    for (size_t i = 0; i < parts.size(); ++i) {
      const Segment& s = route.segments[i];
      if (!s.is_param) continue;
      // Decoding comes after splitting, so "%2F" puts a slash into the value without starting a
      // new segment.
      auto decoded = percent_decode(parts[i]);
      if (!decoded) {
        m.bad_param = "Invalid URL: bad percent-encoding in the path parameter `" + s.text + "`";
        return m;
      }
      if (!zu225_vavivavu::platform::text::is_valid_utf8(*decoded)) {
        m.bad_param = "Invalid URL: the path parameter `" + s.text + "` is not valid UTF-8";
        return m;
      }
      m.params.emplace_back(s.text, std::move(*decoded));
    }
    return m;
  }
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::add(Method method, std::string_view pattern, Group group, Handler handler) {
  Route* route = nullptr;
  for (auto& r : impl_->routes) {
    // Patterns are compared as text: "/a/:x" and "/a/:y" become two routes, and the earlier one
    // takes the paths of both.
    if (r.pattern == pattern) route = &r;
  }
  if (route == nullptr) {
    Route r;
    r.pattern = std::string(pattern);
    for (std::string_view part : split_path(pattern)) {
      Segment s;
      s.is_param = !part.empty() && part.front() == ':';
      s.text = std::string(s.is_param ? part.substr(1) : part);
      r.segments.push_back(std::move(s));
    }
    impl_->routes.push_back(std::move(r));
    // Taken after the insertion, since growing the vector may move its elements.
    route = &impl_->routes.back();
  }
  for (const auto& m : route->methods) {
    if (m.method == method) {
      std::fprintf(stderr, "route registered twice: %s %s\n",
                   std::string(method_name(method)).c_str(), route->pattern.c_str());
      // A second handler for the same method could never be reached, so the mistake stops the
      // process at registration.
      std::abort();
    }
  }
  route->methods.push_back(MethodEntry{method, group, std::move(handler)});
}

void Router::set_middleware(Group group, Middleware middleware) {
  impl_->middleware[static_cast<size_t>(group)] = std::move(middleware);
}

void Router::set_fallback(Handler fallback) { impl_->fallback = std::move(fallback); }

Reply Router::dispatch(Request& request) const {
  Match found = impl_->match(request.path);
  const Route* route = found.route;
  if (route == nullptr) {
    if (impl_->fallback) return impl_->fallback(request);
    Response r;
    r.status = 404;
    r.error = Error(ErrorKind::NotFound, "no route for this path");
    return r;
  }
  for (const auto& m : route->methods) {
    if (m.method != request.method) continue;
    request.params = std::move(found.params);
    // Refused where the handler would read its parameters: after the
    // group's middleware, like any other input the handler cannot read.
    Handler refuse_param;
    if (!found.bad_param.empty()) {
      refuse_param = [text = std::move(found.bad_param)](Request&) -> Reply {
        return text_refusal(400, ErrorKind::InvalidInput, text);
      };
    }
    const Handler& handler = refuse_param ? refuse_param : m.handler;
    const Middleware& mw = impl_->middleware[static_cast<size_t>(m.group)];
    if (mw) return mw(request, handler);
    return handler(request);
  }
  Response r;
  r.status = 405;
  std::string allow;
  for (const auto& m : route->methods) {
    if (!allow.empty()) allow += ",";
    allow += method_name(m.method);
  }
  r.set_header("allow", allow);
  r.error = Error(ErrorKind::InvalidInput, "method not allowed here (allow: " + allow + ")");
  return r;
}

bool Router::knows_path(std::string_view path) const { return impl_->match(path).route != nullptr; }

std::vector<Method> Router::methods_of(std::string_view path) const {
  std::vector<Method> out;
  if (const Route* route = impl_->match(path).route) {
    for (const auto& m : route->methods) out.push_back(m.method);
  }
  return out;
}

namespace {

/// Accepts "127.0.0.1:<port>" and "localhost:<port>" (host case ignored).
bool is_own_authority(std::string_view authority, uint16_t port) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, colon);
  const std::string_view port_text = authority.substr(colon + 1);
  // Compared as text, so "localhost:08080" is not port 8080, and an authority without a port was
  // already refused above.
  if (port_text != std::to_string(port)) return false;
  return host == "127.0.0.1" || lower_equals(host, "localhost");
}

bool is_own_origin(std::string_view origin, uint16_t port) {
  constexpr std::string_view scheme = "http://";
  // An origin of "null", an https one, or the bare scheme all fail here.
  if (origin.size() <= scheme.size() || !lower_equals(origin.substr(0, scheme.size()), scheme)) {
    return false;
  }
  return is_own_authority(origin.substr(scheme.size()), port);
}

Response forbidden(RefusalLog& log, const Request& request, std::string_view reason) {
  log.refused(403, request, reason, ErrorKind::InvalidInput);
  Response r = text_response(403, "Forbidden");
  return r;
}

// The limit is in bytes, and the result may be shorter. With a limit of 200 and a three-byte
// character at bytes 199 to 201, byte 200 is a continuation byte, so the end moves back to 199 and
// the character is dropped whole.
std::string_view cut(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // Not inside a UTF-8 sequence.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void log_if_refused(RefusalLog& log, const Response& r, const Request& request) {
  // Only the 4xx range counts as a refusal; server errors are not written by this function.
  if (r.status < 400 || r.status >= 500) return;
  if (r.error) {
    log.refused(r.status, request, r.error->message, r.error->kind);
  } else {
    log.refused(r.status, request, r.body.empty() ? std::string_view("(no body)") : r.body);
  }
}

}  // namespace

RefusalLog::RefusalLog(size_t lines_per_window, std::chrono::steady_clock::duration window,
                       Clock clock)
    : lines_per_window_(lines_per_window), window_(window), clock_(std::move(clock)) {}

void RefusalLog::refused(uint16_t status, const Request& request, std::string_view reason,
                         std::optional<ErrorKind> kind) {
  uint64_t left_out = 0;
  {
    std::lock_guard lock(mutex_);
    const auto now = clock_();
    // The window is fixed, not sliding: it starts with the first refusal after the previous one
    // has run out.
    if (!started_ || now - window_start_ >= window_) {
      started_ = true;
      window_start_ = now;
      written_ = 0;
    }
    if (written_ >= lines_per_window_) {
      // Survives the change of window. With 2 lines per window, five refusals write two lines and
      // count 3, and the first line of a later window reports those 3.
      ++left_out_;
      return;
    }
    ++written_;
    left_out = left_out_;
    left_out_ = 0;
  }
  // The line is written after the mutex is released, so a slow log does not hold up other
  // refusals.
  const auto log = app_logging::logger("kovalin::server");
  std::string kind_text;
  if (kind) {
    kind_text = zu225_vavivavu::platform::result::kind_name(*kind);
    kind_text += ": ";
  }
  if (left_out == 0) {
    log->warn("request refused: {} {} {}: {}{}", status, method_name(request.method),
              cut(request.path, 200), kind_text, cut(reason, 200));
  } else {
    log->warn("request refused: {} {} {}: {}{} ({} more refusals not logged)", status,
              method_name(request.method), cut(request.path, 200), kind_text, cut(reason, 200),
              left_out);
  }
}

Reply handle_request(const OriginGuard& guard, const Router& router, Request& request) {
  // Comes before everything else, so a request addressed to another host name reaches neither a
  // route nor the preflight answer.
  if (!is_own_authority(request.header("host"), guard.port)) {
    return forbidden(*guard.refusals, request, "Host header is not this server (127.0.0.1:" +
                                  std::to_string(guard.port) + "): \"" +
                                  std::string(cut(request.header("host"), 200)) + "\"");
  }
  // Presence is kept apart from the value: a request without Origin goes on, while an empty Origin
  // header is refused.
  const bool has_origin = request.has_header("origin");
  const std::string origin(request.header("origin"));
  if (has_origin && !is_own_origin(origin, guard.port)) {
    return forbidden(*guard.refusals, request, "Origin is not this server's page: \"" +
                                  std::string(cut(origin, 200)) + "\"");
  }

  const bool api_route = router.knows_path(request.path);
  // Answered before dispatch, which would give 405 for a route with no OPTIONS handler.
  if (api_route && has_origin && request.method == Method::Options &&
      request.has_header("access-control-request-method")) {
    Response r;
    r.status = 200;
    r.set_header("access-control-allow-origin", origin);
    std::string methods;
    for (Method m : router.methods_of(request.path)) {
      if (!methods.empty()) methods += ",";
      methods += method_name(m);
    }
    r.set_header("access-control-allow-methods", methods);
    if (request.has_header("access-control-request-headers")) {
      r.set_header("access-control-allow-headers",
                   request.header("access-control-request-headers"));
    }
    r.set_header("vary",
                 "origin, access-control-request-method, access-control-request-headers");
    return r;
  }

  Reply reply = router.dispatch(request);
  const bool names_origin = api_route && has_origin;
  if (reply.now) {
    log_if_refused(*guard.refusals, *reply.now, request);
    if (names_origin) {
      reply.now->set_header("access-control-allow-origin", origin);
      reply.now->set_header("vary", "origin");
    }
    return reply;
  }
  // A later answer to a caller without an Origin goes out as it comes.
  if (!names_origin) return reply;
  auto outer = std::make_shared<PendingReply>();
  auto inner = reply.later;
  // The request as the log names it; the handler may have taken the body.
  Request named;
  named.method = request.method;
  named.path = request.path;
  // Captures by value, because the answer can come after this call and its references are gone.
  auto finish = [origin, names_origin, named = std::move(named),
                 refusals = guard.refusals](Response& r) {
    log_if_refused(*refusals, r, named);
    if (!names_origin) return;
    r.set_header("access-control-allow-origin", origin);
    r.set_header("vary", "origin");
  };
  // The outer reply carries the inner one's fate both ways: its answer out,
  // and the client's going away in.
  // The inner reply reaches the outer one weakly: the outer holds the inner,
  // and a strong way back would keep both alive when neither ever ends.
  outer->hold(inner);
  inner->on_ready([weak = std::weak_ptr<PendingReply>(outer), finish](Response r) {
    // Nobody holds the outer reply any more, so the answer is dropped.
    const auto outer = weak.lock();
    if (!outer) return;
    finish(r);
    outer->complete(std::move(r));
  });
  // Made in place: a temporary copy would abandon the inner reply when it
  // dies, at once, and its answer would never come.
  struct AbandonInner {
    explicit AbandonInner(std::shared_ptr<PendingReply> p) : inner(std::move(p)) {}
    AbandonInner(const AbandonInner&) = delete;
    AbandonInner& operator=(const AbandonInner&) = delete;
    ~AbandonInner() { inner->abandon(); }
    std::shared_ptr<PendingReply> inner;
  };
  // When the outer reply lets go of this object, its destructor abandons the inner one.
  outer->hold(std::make_shared<AbandonInner>(inner));
  return outer;
}

bool is_user_activity_path(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kPrefixes = {
      "/api/backtest/",   "/api/optimize/run", "/api/wfo/run",
      "/api/chart/data",  "/api/chart/filtered-bars", "/api/chart/day-",
      "/api/chart/tag-",  "/api/r2/replay/",   "/api/diagnostics/"};
  // A plain, case-sensitive prefix test: "/api/optimize/run" also covers longer names that begin
  // with it.
  for (std::string_view p : kPrefixes) {
    if (path.starts_with(p)) return true;
  }
  return false;
}

// Leaves "+" alone and may give bytes that are not UTF-8; callers check that. "%41b" becomes "Ab",
// since 4 * 16 + 1 is 65.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex(text[i + 1]);
    const int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

Response body_refusal(zu225_vavivavu::platform::json_body::Rejection rejection) {
  const ErrorKind kind = rejection.status == 413 ? ErrorKind::TooLarge : ErrorKind::InvalidInput;
  return text_refusal(static_cast<uint16_t>(rejection.status), kind, std::move(rejection.text));
}

std::expected<std::string, Response> path_text(const Request& request, std::string_view name) {
  if (const std::string* v = request.param(name)) return *v;
  return std::unexpected(
      text_refusal(500, ErrorKind::Internal,
                   "No path parameter named `" + std::string(name) + "` on this route"));
}

std::expected<int64_t, Response> path_i64(const Request& request, std::string_view name) {
  auto text = path_text(request, name);
  if (!text) return std::unexpected(std::move(text.error()));
  int64_t v = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  // A leading "+" reads like the number after it.
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (first == last || ec != std::errc() || ptr != last ||
      (text->front() == '+' && text->size() > 1 && (*text)[1] == '-')) {
    return std::unexpected(
        text_refusal(400, ErrorKind::InvalidInput,
                     "Invalid URL: Cannot parse `" + *text + "` to a `i64`"));
  }
  return v;
}

// Values stay strings, and a name without "=" gets an empty one: "a=1&b" gives {"a":"1","b":""}.
std::expected<json::Value, std::string> query_object(std::string_view query) {
  json::Object out;
  auto decode = [](std::string_view s) -> std::optional<std::string> {
    std::string plus;
    plus.reserve(s.size());
    // Done before percent-decoding, so that an encoded "%2B" remains a plus sign.
    for (char c : s) plus.push_back(c == '+' ? ' ' : c);
    return percent_decode(plus);
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    auto key = decode(pair.substr(0, eq));
    auto value = decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::unexpected(std::string("invalid percent-encoding"));
    if (!zu225_vavivavu::platform::text::is_valid_utf8(*key) ||
        !zu225_vavivavu::platform::text::is_valid_utf8(*value)) {
      return std::unexpected(std::string("invalid UTF-8"));
    }
    // Keys are compared after decoding, so "a=1&%61=2" counts as a duplicate.
    if (out.contains(*key)) return std::unexpected("duplicate field `" + *key + "`");
    out.emplace(std::move(*key), json::Value(std::move(*value)));
  }
  // Built in place: g++ 12 misreads a moved temporary Value in std::expected
  // as possibly uninitialised in optimised builds.
  return std::expected<json::Value, std::string>(std::in_place, std::move(out));
}

}  // namespace kovalin::server
