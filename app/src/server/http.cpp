/*
 * Builds the responses handlers return, looks up what a request carries, and passes a pending
 * response to a callback that may be registered before or after it is ready. Refusal helpers fill
 * both the body the client reads and `error`, which holds the kind and reason. PendingReply leaves
 * its Waiting state once, for Completed or Abandoned, under a mutex; callbacks and the release of
 * holds run outside it.
 */
#include "server/http.hpp"

#include <array>
#include <string>

#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace {

struct ErrorBody {
  std::string error;
};

struct ReasonedError {
  std::string error;
  std::string reason;
};

struct OkBody {
  bool ok = true;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::ErrorBody> {
  using T = kovalin::server::ErrorBody;
  static constexpr std::string_view name = "ErrorBody";
  static constexpr auto fields = json::fields(required("error", &T::error));
};

template <>
struct Record<kovalin::server::ReasonedError> {
  using T = kovalin::server::ReasonedError;
  static constexpr std::string_view name = "ReasonedError";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("reason", &T::reason));
};

template <>
struct Record<kovalin::server::OkBody> {
  using T = kovalin::server::OkBody;
  static constexpr std::string_view name = "OkBody";
  static constexpr auto fields = json::fields(required("ok", &T::ok));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

// Read in both directions, by method_name and method_from_name. The match is exact, so "get"
// becomes Method::Other.
constexpr std::array<std::pair<Method, std::string_view>, 7> kMethods = {{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
}};

// The first match wins, and names are compared as stored, without case folding. A missing header
// and an empty one both give an empty view; has_header tells them apart. The view points into the
// headers and must not outlive a change to them.
std::string_view find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

}  // namespace

std::string_view method_name(Method m) {
  for (const auto& [method, name] : kMethods) {
    if (method == m) return name;
  }
  return "OTHER";
}

Method method_from_name(std::string_view name) {
  for (const auto& [method, text] : kMethods) {
    if (text == name) return method;
  }
  return Method::Other;
}

std::string_view Request::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

bool Request::has_header(std::string_view lower_name) const {
  for (const auto& h : headers) {
    if (h.name == lower_name) return true;
  }
  return false;
}

// Null means the parameter is absent, while an empty value gives a pointer to an empty string. The
// pointer is into params.
const std::string* Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

void Response::set_header(std::string_view lower_name, std::string_view value) {
  // Drops every header of that name, so two earlier entries end up as one, placed last.
  std::erase_if(headers, [&](const Header& h) { return h.name == lower_name; });
  headers.push_back(Header{std::string(lower_name), std::string(value)});
}

std::string_view Response::header(std::string_view lower_name) const {
  return find_header(headers, lower_name);
}

Response json_response(uint16_t status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"content-type", "application/json"});
  r.body = std::move(json_text);
  return r;
}

Response text_response(uint16_t status, std::string text) {
  Response r;
  r.status = status;
  r.headers.push_back(Header{"content-type", "text/plain; charset=utf-8"});
  r.body = std::move(text);
  return r;
}

Response text_refusal(uint16_t status, ErrorKind kind, std::string text) {
  // The text is copied into the body first, because the next line moves it into the error.
  Response r = text_response(status, text);
  r.error = Error(kind, std::move(text));
  return r;
}

Response json_response(const ErrorResponse& error) {
  Response r = json_response(error.status, error.body);
  r.error = error.error;
  return r;
}

json::Value error_body(std::string_view message) {
  return json::to_value(ErrorBody{std::string(message)});
}

// Takes the status apart from the kind, for answers whose status is not the one status_of would
// give. error_answer comes through here with the paired status, such as 404 for NotFound.
Response passed_on_error(uint16_t status, ErrorKind kind, std::string_view message) {
  Response r = json_response(status, json::to_text(ErrorBody{std::string(message)}));
  r.error = Error(kind, std::string(message));
  return r;
}

Response reasoned_error_answer(ErrorKind kind, std::string message, std::string_view reason) {
  Response r =
      json_response(status_of(kind), json::to_text(ReasonedError{message, std::string(reason)}));
  r.error = Error(kind, std::move(message));
  return r;
}

Response ok_answer() {
  return json_response(200, json::to_text(OkBody{}));
}

Response error_answer(ErrorKind kind, std::string_view message) {
  return passed_on_error(status_of(kind), kind, message);
}

Response error_answer(Error error, const json::Value& body) {
  // The kind is read before the error is moved from.
  Response r = json_response(status_of(error.kind), body);
  r.error = std::move(error);
  return r;
}

void PendingReply::complete(Response response) {
  std::function<void(Response)> ready;
  std::vector<std::shared_ptr<void>> holds;
  {
    std::lock_guard lock(mutex_);
    // The first outcome stands: a second completion, or one after abandon, is dropped without a
    // word.
    if (state_ != State::Waiting) return;
    state_ = State::Completed;
    holds.swap(holds_);
    // With a callback waiting, the response stays in the parameter for the call below; otherwise
    // it is stored for a later on_ready.
    if (ready_) {
      ready = std::move(ready_);
    } else {
      response_ = std::move(response);
    }
  }
  // Holds are let go before the callback runs, so what they keep is already released by this
  // object when the response is delivered.
  holds.clear();
  if (ready) ready(std::move(response));
}

void PendingReply::abandon() {
  std::vector<std::shared_ptr<void>> holds;
  std::function<void(Response)> ready;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return;
    state_ = State::Abandoned;
    holds.swap(holds_);
    // The callback is dropped uncalled, and destroyed only after the lock is gone.
    ready.swap(ready_);
  }
  // Released outside the lock: a hold's destructor may do anything.
  holds.clear();
}

// Keeps an object alive while the reply is waiting. If the outcome is already settled, the
// reference is given up at once, outside the lock.
void PendingReply::hold(std::shared_ptr<void> hold) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Waiting) {
      holds_.push_back(std::move(hold));
      return;
    }
  }
  hold.reset();
}

void PendingReply::on_ready(std::function<void(Response)> ready) {
  std::optional<Response> response;
  {
    std::lock_guard lock(mutex_);
    // After abandon the callback is never called. While waiting, a later callback replaces an
    // earlier one.
    if (state_ == State::Abandoned) return;
    if (state_ == State::Waiting) {
      ready_ = std::move(ready);
      return;
    }
    response = std::move(response_);
    // A moved-from optional still counts as filled, so it is reset; otherwise a second on_ready
    // would deliver an emptied response.
    response_.reset();
  }
  if (response) ready(std::move(*response));
}

// True after abandon as well, so it does not prove that a response exists.
bool PendingReply::done() const {
  std::lock_guard lock(mutex_);
  return state_ != State::Waiting;
}

}  // namespace kovalin::server
