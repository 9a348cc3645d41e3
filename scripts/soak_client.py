#!/usr/bin/env python3
"""The load of scripts/soak against a running program on the loopback.

Each command prints its figures beside their goals, one line each, and
exits 1 when a goal is missed. Every socket has a time-out, so no command
waits for good."""
import http.client
import json
import os
import socket
import sys
import threading
import time

HOST = "127.0.0.1"


def rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class PeakRss:
    """Samples the program's resident memory every 50 ms on a thread."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, 0, threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, rss_bytes(self.pid))
            self._stop.wait(0.05)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.peak


def request(port, method, path, body=None, timeout=130.0):
    """(status, seconds, body bytes); status 0 when no answer came."""
    started = time.monotonic()
    conn = http.client.HTTPConnection(HOST, port, timeout=timeout)
    try:
        headers = {"Host": f"{HOST}:{port}"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        payload = resp.read()
        return resp.status, time.monotonic() - started, payload
    except (OSError, http.client.HTTPException):
        return 0, time.monotonic() - started, b""
    finally:
        conn.close()


def mib(n):
    return f"{n / (1 << 20):.0f} MiB"


class Verdict:
    def __init__(self):
        self.missed = 0

    def line(self, what, figure, goal, met):
        if not met:
            self.missed += 1
        print(f"  {what:<44} {figure:>18}   goal {goal:<22} {'ok' if met else 'MISSED'}",
              flush=True)


def period(port):
    status, _, body = request(port, "GET", "/api/market-data/periods", timeout=10)
    if status != 200:
        return None
    text = json.loads(body)
    return text


def two_years(port):
    """The last two years of the loaded minutes, as start and end dates."""
    status, _, body = request(port, "GET", "/api/data-info", timeout=10)
    p = period(port) or {}
    end = None
    for key in ("end", "end_date", "last", "to"):
        for scope in (p, p.get("1m", {}) if isinstance(p.get("1m"), dict) else {}):
            if isinstance(scope, dict) and isinstance(scope.get(key), str):
                end = scope[key][:10]
    if end is None:
        end = time.strftime("%Y-%m-%d")
    year = int(end[:4])
    return f"{year - 2}{end[4:]}", end


def backtest_body(start, end, pb_trend):
    body = {"hl_band_length": 20, "target_profit": 300, "stop_loss": 100, "mintick": 5,
            "timeframe_minutes": 1, "start_date": start, "end_date": end,
            "include_trades": False}
    if pb_trend:
        body["indicator_filters"] = {
            "conditions": [{"indicator": "pb_trend", "params": {}, "condition": "uptrend"}],
            "logic": "and"}
    return body


def idle(port, pid, count):
    """Item 1: `count` connections that send nothing or drip, then the
    health and a small backtest, five times each."""
    v = Verdict()
    socks = []
    opened = 0
    for i in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=2)
            kind = i % 3
            if kind == 1:
                s.sendall(b"GET /api/health HTTP/1.1\r\n")
            elif kind == 2:
                s.sendall(b"POST /api/backtest/run HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          b"Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")
            socks.append(s)
            opened += 1
        except OSError:
            break
    stop = threading.Event()

    def drip():
        while not stop.is_set():
            for s in socks[1::3]:
                try:
                    s.sendall(b"X-Drip: 1\r\n")
                except OSError:
                    pass
            stop.wait(1.0)

    dripper = threading.Thread(target=drip, daemon=True)
    dripper.start()
    start, end = two_years(port)
    small = backtest_body(end[:8] + "01", end, False)
    worst_health, worst_bt, failures = 0.0, 0.0, 0
    for _ in range(5):
        st, secs, _ = request(port, "GET", "/api/health", timeout=5)
        worst_health = max(worst_health, secs)
        failures += st != 200
        st, secs, _ = request(port, "POST", "/api/backtest/run", small, timeout=5)
        worst_bt = max(worst_bt, secs)
        failures += st != 200
    stop.set()
    dripper.join()
    for s in socks:
        s.close()
    print(f"(1) {opened} idle or dripping connections open", flush=True)
    v.line("answers not 200 (health, small backtest)", str(failures), "0", failures == 0)
    v.line("slowest /api/health", f"{worst_health:.2f} s", "< 1 s", worst_health < 1.0)
    v.line("slowest small backtest", f"{worst_bt:.2f} s", "< 1 s", worst_bt < 1.0)
    v.line("connections opened", str(opened), f"{count}", opened == count)
    return v.missed


def non_reading(port, pid, count):
    """Item 2: `count` clients that ask for the 1-minute candle statistics
    and never read the answer."""
    v = Verdict()
    body = json.dumps({"kind": "candles", "timeframe_minutes": 1}).encode()
    head = (f"POST /api/stats/run HTTP/1.1\r\nHost: {HOST}:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    peak = PeakRss(pid)
    socks = []
    for _ in range(count):
        try:
            s = socket.create_connection((HOST, port), timeout=2)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(head + body)
            socks.append(s)
        except OSError:
            break
    deadline = time.monotonic() + 60
    health_failures = 0
    while time.monotonic() < deadline:
        st, secs, _ = request(port, "GET", "/api/health", timeout=5)
        health_failures += st != 200
        time.sleep(2)
    top = peak.stop()
    for s in socks:
        s.close()
    print(f"(2) {len(socks)} clients of POST /api/stats/run that do not read", flush=True)
    v.line("peak resident memory", mib(top), "< 2048 MiB", top < (2 << 30))
    v.line("health answers not 200 meanwhile", str(health_failures), "0", health_failures == 0)
    return v.missed


def burst(port, pid, count):
    """Item 3: `count` two-year backtests at timeframe 1 with a PB-trend
    filter, sent at once."""
    v = Verdict()
    start, end = two_years(port)
    body = backtest_body(start, end, True)
    probe_status, probe_secs, probe = request(port, "POST", "/api/backtest/run", body)
    if probe_status != 200:
        print(f"(3) the burst's request is refused: {probe_status} {probe[:300]!r}")
        return 1
    results = []
    lock = threading.Lock()
    peak = PeakRss(pid)

    def one():
        st, secs, _ = request(port, "POST", "/api/backtest/run", body, timeout=150)
        with lock:
            results.append((st, secs))

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(200)
    top = peak.stop()
    time.sleep(60)
    after = rss_bytes(pid)
    counts = {}
    for st, _ in results:
        counts[st] = counts.get(st, 0) + 1
    others = sum(n for st, n in counts.items() if st not in (200, 504))
    print(f"(3) {count} backtests {start}..{end}, timeframe 1, PB-trend filter "
          f"(one alone: {probe_secs:.1f} s)", flush=True)
    v.line("status counts", " ".join(f"{k}:{n}" for k, n in sorted(counts.items())),
           "200 or 504 only", others == 0 and len(results) == count)
    v.line("peak resident memory", mib(top), "< 3072 MiB", top < (3 << 30))
    v.line("resident memory a minute after", mib(after), "< 1024 MiB", after < (1 << 30))
    return v.missed


def peak_since_reset(pid):
    """VmHWM of `pid` in bytes: the peak resident memory since the last
    reset_peak()."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def reset_peak(pid):
    """Sets VmHWM of `pid` back to its resident memory now."""
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def need(port, pid, count):
    """The memory a two-year timeframe-1 backtest with a PB-trend filter
    needs: the growth of the peak resident memory over `count` such runs
    at once, after a short run filled the caches the program keeps, per
    run and per minute of its range, beside the estimate the run bound is
    told (backtest_api.cpp kRunBytesPerMinute)."""
    count = max(count, 1)
    start, end = two_years(port)
    p = period(port) or {}
    minutes = p.get("total_bars") if isinstance(p.get("total_bars"), int) else 0
    body = backtest_body(start, end, True)
    short = backtest_body(end[:8] + "01", end, True)
    request(port, "POST", "/api/backtest/run", short)
    time.sleep(1)
    base = rss_bytes(pid)
    try:
        reset_peak(pid)
    except OSError as e:
        print(f"(0) the peak resident memory cannot be reset: {e}")
        return 0
    statuses = []
    lock = threading.Lock()

    def one():
        st, _, _ = request(port, "POST", "/api/backtest/run", body, timeout=150)
        with lock:
            statuses.append(st)

    threads = [threading.Thread(target=one) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(200)
    grown = max(peak_since_reset(pid) - base, 0) / count
    per_minute = f"{grown / minutes:.0f} B a minute" if minutes else "minutes unknown"
    print(f"(0) {count} backtests {start}..{end} at once, timeframe 1, PB-trend filter: "
          f"statuses {sorted(statuses)}; each grew the peak by {mib(grown)} ({per_minute} "
          f"of {minutes} minutes); the run bound is told 576 B a minute", flush=True)
    return 0


def main():
    command, port, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    missed = {"idle": idle, "non-reading": non_reading, "burst": burst,
              "need": need}[command](port, pid, count)
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
