#pragma once
// A stand-in for the update host on a loopback port: every path answers GET
// with a fixed status and body, except held paths, whose requests wait until
// the test answers them. In its TLS mode it serves https with a key and a
// self-signed certificate for 127.0.0.1 made for the test (ca_file() is the
// certificate to trust).

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "server/http_fixture.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::testing {

struct FeedRoute {
  uint16_t status = 200;
  std::string body;
  std::string content_type = "application/octet-stream";
};

/// A key and a self-signed certificate for the address 127.0.0.1, as PEM.
struct TestCertificate {
  std::string certificate_pem;
  std::string key_pem;

  static TestCertificate make() {
    TestCertificate out;
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 24 * 3600);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    auto pem = [](auto write) {
      BIO* bio = BIO_new(BIO_s_mem());
      write(bio);
      char* data = nullptr;
      const long n = BIO_get_mem_data(bio, &data);
      std::string text(data, static_cast<size_t>(n));
      BIO_free(bio);
      return text;
    };
    out.certificate_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
    out.key_pem =
        pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
    X509_free(x);
    EVP_PKEY_free(key);
    return out;
  }
};

/// The TLS mode: a one-thread Beast server over Asio SSL answering the
/// fixed routes, one request per connection.
class TlsFeedHost {
 public:
  TlsFeedHost(std::map<std::string, FeedRoute> routes, const TestCertificate& cert,
              std::function<void(const std::string&)> on_hit)
      : routes_(std::move(routes)), on_hit_(std::move(on_hit)),
        tls_(boost::asio::ssl::context::tls_server),
        acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    tls_.use_certificate_chain(boost::asio::buffer(cert.certificate_pem));
    tls_.use_private_key(boost::asio::buffer(cert.key_pem), boost::asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsFeedHost() {
    io_.stop();
    thread_.join();
  }
  TlsFeedHost(const TlsFeedHost&) = delete;
  TlsFeedHost& operator=(const TlsFeedHost&) = delete;

  uint16_t port() const { return port_; }

  void set(const std::string& path, FeedRoute route) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(route);
  }

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec,
                                  boost::asio::ip::tcp::socket socket) {
      if (ec) return;
      serve(std::move(socket));
      accept();
    });
  }

  void serve(boost::asio::ip::tcp::socket socket) {
    namespace http = boost::beast::http;
    boost::beast::ssl_stream<boost::asio::ip::tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    // A client that refuses our certificate ends the handshake here.
    stream.handshake(boost::asio::ssl::stream_base::server, ec);
    if (ec) return;
    boost::beast::flat_buffer buffer;
    http::request<http::string_body> request;
    http::read(stream, buffer, request, ec);
    if (ec) return;
    const std::string target(request.target());
    on_hit_(target);
    http::response<http::string_body> response;
    response.version(request.version());
    response.keep_alive(false);
    std::optional<FeedRoute> route;
    {
      std::lock_guard lock(mutex_);
      if (auto it = routes_.find(target); it != routes_.end()) route = it->second;
    }
    if (!route) {
      response.result(http::status::not_found);
    } else {
      response.result(route->status);
      response.set(http::field::content_type, route->content_type);
      response.body() = route->body;
    }
    response.prepare_payload();
    http::write(stream, response, ec);
    stream.shutdown(ec);
  }

  std::mutex mutex_;
  std::map<std::string, FeedRoute> routes_;
  std::function<void(const std::string&)> on_hit_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::thread thread_;
};

class FeedStandIn {
 public:
  using Route = FeedRoute;
  struct Tls {};

  /// Serves https; ca_file() is the certificate to trust.
  FeedStandIn(Tls, std::map<std::string, Route> routes) {
    const TestCertificate cert = TestCertificate::make();
    ca_file_ = dir_.path() / "feed-ca.pem";
    std::ofstream(ca_file_, std::ios::binary) << cert.certificate_pem;
    tls_ = std::make_unique<TlsFeedHost>(std::move(routes), cert,
                                         [this](const std::string& path) { count(path); });
  }

  std::filesystem::path ca_file() const { return ca_file_; }

  /// Sets or replaces what a path answers (TLS mode), e.g. a feed naming
  /// an archive on this same host.
  void set(const std::string& path, Route route) { tls_->set(path, std::move(route)); }

  explicit FeedStandIn(std::map<std::string, Route> routes, std::set<std::string> held = {}) {
    server::Router router;
    for (auto& [path, route] : routes) {
      router.add(server::Method::Get, path, server::Group::A,
                 [this, path, route](server::Request&) -> server::Reply {
                   count(path);
                   return response_of(route);
                 });
    }
    for (const std::string& path : held) {
      router.add(server::Method::Get, path, server::Group::A,
                 [this, path](server::Request&) -> server::Reply {
                   auto reply = std::make_shared<server::PendingReply>();
                   {
                     std::lock_guard lock(mutex_);
                     waiting_[path].push_back(reply);
                   }
                   count(path);
                   return reply;
                 });
    }
    std::filesystem::create_directories(dir_.path() / "frontend");
    server_ = std::make_unique<server::testing::RunningServer>(std::move(router),
                                                               dir_.path() / "frontend");
  }

  std::string url(std::string_view path) const {
    if (tls_) return "https://127.0.0.1:" + std::to_string(tls_->port()) + std::string(path);
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  size_t hits(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }

  /// Returns once `path` was asked for `n` times. No time limit: on a loaded
  /// machine the asking thread may take any time, and one that never asks is
  /// a hang the test runner's own time-out ends.
  bool wait_hits(const std::string& path, size_t n) const {
    std::unique_lock lock(mutex_);
    asked_.wait(lock, [&] {
      auto it = hits_.find(path);
      return it != hits_.end() && it->second >= n;
    });
    return true;
  }

  /// Answers every waiting request of a held path with `route`.
  void release(const std::string& path, const Route& route) {
    std::vector<std::shared_ptr<server::PendingReply>> replies;
    {
      std::lock_guard lock(mutex_);
      replies = std::move(waiting_[path]);
      waiting_[path].clear();
    }
    for (auto& reply : replies) reply->complete(response_of(route));
  }

 private:
  static server::Response response_of(const Route& route) {
    server::Response r;
    r.status = route.status;
    r.set_header("content-type", route.content_type);
    r.body = route.body;
    return r;
  }

  void count(const std::string& path) {
    {
      std::lock_guard lock(mutex_);
      ++hits_[path];
    }
    asked_.notify_all();
  }

  zu225_vavivavu::testing::TempDir dir_;
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_;
  std::map<std::string, size_t> hits_;
  std::map<std::string, std::vector<std::shared_ptr<server::PendingReply>>> waiting_;
  std::unique_ptr<server::testing::RunningServer> server_;
  std::filesystem::path ca_file_;
  std::unique_ptr<TlsFeedHost> tls_;
};

}  // namespace kovalin::testing
