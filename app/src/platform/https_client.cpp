/*
 * Sends one HTTP request through libcurl and collects the answer in memory. send() sets up a fresh
 * handle per call and blocks in curl_easy_perform(), during which on_data() fills a Sink on
 * send()'s stack. The callback stops a transfer by returning 0, and the Sink's flags then tell
 * send() why it ended.
 */
#include "platform/https_client.hpp"

#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace kovalin::platform::https_client {

using zu225_vavivavu::platform::result::fail;
using zu225_vavivavu::platform::result::Result;

namespace {

// call_once lets several threads send their first request together while the global setup runs a
// single time.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  CURL* curl = nullptr;
  size_t limit = kAnswerLimit;
  bool only_on_success = false;
  bool status_checked = false;
  /// The answer's status was not a success and its body was left unread.
  bool skipped = false;
  std::string body;
  bool too_long = false;
};

// Returning less than the `n` bytes offered makes libcurl abort the transfer with a write error.
size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  // The status is known once body data arrive, so one look at the first chunk is enough.
  if (sink->only_on_success && !sink->status_checked) {
    sink->status_checked = true;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      sink->skipped = true;
      return 0;
    }
  }
  // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 2 still fits and one of 3 ends the transfer.
  if (n > sink->limit - sink->body.size()) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

Result<Answer> send(const Request& request) {
  if (request.https_only && !is_https(request.url)) {
    return fail("https:// 以外のアドレスには接続しません: " + request.url);
  }
  global_init();
  std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
  if (!curl) return fail("HTTP クライアントを作れませんでした");
  CURL* c = curl.get();
  Sink sink;
  sink.curl = c;
  sink.limit = request.body_limit;
  sink.only_on_success = request.body_only_on_success;
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Holds libcurl to the same schemes as the check above.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, request.https_only ? "https" : "http,https");
  // Both are libcurl's defaults; set here so that no build or option can
  // leave the peer unchecked.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string ca_file = request.ca_file ? request.ca_file->string() : std::string();
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps libcurl from using signals, which would affect the whole process when several threads
  // send.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect is not followed but returned as an answer with its 3xx status, so only the address
  // checked above is contacted.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.timeout) {
    // A client without the limit still does the work, only without a limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  std::unique_ptr<curl_slist, ListDeleter> headers;
  if (request.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    const std::string& body = request.json_body ? *request.json_body : std::string();
    // The size must be set before the body: libcurl copies that many bytes, and without it would
    // stop at the first zero byte.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_slist* list = nullptr;
  if (request.json_body) list = curl_slist_append(list, "Content-Type: application/json");
  // The service gets the whole body at once, without a 100-continue round.
  list = curl_slist_append(list, "Expect:");
  headers.reset(list);
  // libcurl does not copy the list, so `headers` has to live until the transfer is over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  const CURLcode rc = curl_easy_perform(c);
  // Both flags are looked at before `rc`, because a stop by on_data() also shows up there as an
  // error.
  if (sink.too_long) return fail("応答が大きすぎます");
  if (sink.skipped) {
    // A skipped body is no failure: the caller gets the status with an empty body.
    Answer answer;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    return answer;
  }
  // The buffer holds the more detailed text but may stay empty, in which case the general text for
  // the code is used.
  if (rc != CURLE_OK) return fail(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  Answer answer;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  answer.body = std::move(sink.body);
  return answer;
}

}  // namespace kovalin::platform::https_client
