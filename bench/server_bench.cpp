// The local API under load on loopback: `wrk` (8 threads, 64 connections)
// against the health route for 10 s, and against a trivial handler reading a
// 100 KB JSON body. Counters: requests a second, p99 latency in ms, and the
// requests that failed (socket errors, time-outs, answers other than 2xx).
// Goals: health at least 50,000 requests a second, p99 under 5 ms, none lost.

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "server/api.hpp"
#include "server/listener.hpp"
#include "server/status.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kovalin::server;

// Each benchmark serves on a loopback port from a background thread while a separate wrk process
// loads it. The text wrk prints is parsed into these figures, which become counters once the timed
// loop ends. Zeros with ran still false mean that no rate was read, which sets a failed run apart
// from a slow one.
struct WrkFigures {
  double requests_per_second = 0;
  double p99_ms = 0;
  double failed = 0;
  double requests = 0;
  bool ran = false;
};

// Brings the units matched in wrk's output to milliseconds: 850 us gives 0.85, 1.2 s gives 1200,
// and ms passes through.
double latency_ms(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000;
  if (unit == "s") return v * 1000;
  return v;
}

WrkFigures run_wrk(uint16_t port, const std::string& path, const std::string& script,
                   int seconds) {
  std::string cmd = "wrk -t8 -c64 -d" + std::to_string(seconds) + "s --latency";
  if (!script.empty()) cmd += " -s " + script;
  // Standard error joins the pipe, so wrk's messages land in the captured text.
  cmd += " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  WrkFigures f;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return f;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // A non-zero exit status, such as the shell's 127 for a command not found, returns before any
  // parsing, with ran false.
  if (::pclose(p) != 0) return f;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    f.requests_per_second = std::stod(m[1]);
    f.ran = true;
  }
  if (std::regex_search(out, m, std::regex(R"(99%\s+([0-9.]+)(us|ms|s))"))) {
    f.p99_ms = latency_ms(m[1], m[2]);
  }
  if (std::regex_search(out, m, std::regex(R"((\d+) requests in)"))) f.requests = std::stod(m[1]);
  if (std::regex_search(out, m, std::regex(R"(Non-2xx or 3xx responses:\s+(\d+))"))) {
    f.failed += std::stod(m[1]);
  }
  if (std::regex_search(out, m, std::regex(
          R"(Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))"))) {
    // Adds to the status failures above: 10 bad answers, 3 read errors and 2 time-outs give 15.
    for (int i = 1; i <= 4; ++i) f.failed += std::stod(m[i]);
  }
  return f;
}

class Served {
 public:
  Served() {
    // The process id keeps simultaneous runs out of each other's directory.
    dir_ = fs::temp_directory_path() / ("kovalin-server-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "frontend");
    std::ofstream(dir_ / "frontend" / "index.html") << "<!doctype html>";
    Router r;
    r.add(Method::Get, "/api/health", Group::A, [](Request&) -> Reply { return health(); });
    r.add(Method::Post, "/api/bench/echo", Group::B, [](Request& req) -> Reply {
      auto body = read_json<json::Value>(req);
      if (!body) return std::move(body.error());
      return json_response(200, std::string(R"({"ok":true})"));
    });
    // Port 0 lets the system pick a free port, so the number must be read back before the listener
    // is moved away.
    auto listener = bind_listener_at(0);
    if (!listener) std::abort();
    port_ = listener->port();
    server_ = make_server(std::move(*listener), std::move(r), dir_ / "frontend");
    // Started last, as the thread uses server_ through this; the object must stay at its address
    // while it runs.
    thread_ = std::thread([this] { server_->run(); });
  }
  ~Served() {
    // Stopping comes before join, which waits for run() to return.
    server_->stop();
    thread_.join();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

void report(benchmark::State& state, const WrkFigures& f) {
  if (!f.ran) {
    state.SkipWithError("wrk did not run (is it installed?)");
    return;
  }
  state.counters["req_per_s"] = f.requests_per_second;
  state.counters["p99_ms"] = f.p99_ms;
  state.counters["requests"] = f.requests;
  state.counters["failed"] = f.failed;
}

void BM_HealthUnderWrk(benchmark::State& state) {
  Served served;
  WrkFigures f;
  for (auto _ : state) f = run_wrk(served.port(), "/api/health", "", 10);
  report(state, f);
}
// One iteration, since wrk already repeats requests for 10 s; real time, because the load runs
// outside the benchmark's own thread.
BENCHMARK(BM_HealthUnderWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_Json100KbPostUnderWrk(benchmark::State& state) {
  Served served;
  const fs::path script = served.dir() / "post.lua";
  // The temporary stream closes at the end of this statement, so the script is complete before wrk
  // reads it. The body is 102,410 bytes: 102,400 of padding and 10 of JSON around it.
  std::ofstream(script) << "wrk.method = \"POST\"\n"
                           "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                           "wrk.body = '{\"pad\":\"' .. string.rep(\"x\", 102400) .. '\"}'\n";
  WrkFigures f;
  for (auto _ : state) f = run_wrk(served.port(), "/api/bench/echo", script.string(), 5);
  report(state, f);
}
BENCHMARK(BM_Json100KbPostUnderWrk)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
