#include "server/http.hpp"

#include <array>

namespace kovalin::server {

namespace {

constexpr std::array<std::pair<Method, std::string_view>, 7> kMethods = {{
    {Method::Get, "GET"},
    {Method::Head, "HEAD"},
    {Method::Post, "POST"},
    {Method::Put, "PUT"},
    {Method::Delete, "DELETE"},
    {Method::Patch, "PATCH"},
    {Method::Options, "OPTIONS"},
}};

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

const std::string* Request::param(std::string_view name) const {
  for (const auto& [key, value] : params) {
    if (key == name) return &value;
  }
  return nullptr;
}

void Response::set_header(std::string_view lower_name, std::string_view value) {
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
  Response r = text_response(status, text);
  r.error = Error(kind, std::move(text));
  return r;
}

Response json_response(const ErrorResponse& error) {
  Response r = json_response(error.status, error.body);
  r.error = error.error;
  return r;
}

Response passed_on_error(uint16_t status, ErrorKind kind, std::string_view message) {
  json::Object o;
  o.emplace("error", json::Value(message));
  Response r = json_response(status, json::Value(std::move(o)));
  r.error = Error(kind, std::string(message));
  return r;
}

Response error_answer(ErrorKind kind, std::string_view message) {
  return passed_on_error(status_of(kind), kind, message);
}

Response error_answer(Error error, const json::Value& body) {
  Response r = json_response(status_of(error.kind), body);
  r.error = std::move(error);
  return r;
}

void PendingReply::complete(Response response) {
  std::function<void(Response)> ready;
  std::vector<std::shared_ptr<void>> holds;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::Waiting) return;
    state_ = State::Completed;
    holds.swap(holds_);
    if (ready_) {
      ready = std::move(ready_);
    } else {
      response_ = std::move(response);
    }
  }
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
    ready.swap(ready_);
  }
  // Released outside the lock: a hold's destructor may do anything.
  holds.clear();
}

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
    if (state_ == State::Abandoned) return;
    if (state_ == State::Waiting) {
      ready_ = std::move(ready);
      return;
    }
    response = std::move(response_);
    response_.reset();
  }
  if (response) ready(std::move(*response));
}

bool PendingReply::done() const {
  std::lock_guard lock(mutex_);
  return state_ != State::Waiting;
}

}  // namespace kovalin::server
