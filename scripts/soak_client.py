#!/usr/bin/env python3
"""The load of scripts/soak against a running program on the loopback.

Each command prints its figures beside their goals, one line each, and
exits 1 when a goal is missed. Every socket has a time-out, so no command
waits for good."""
import http.client
import json
import os
import selectors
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


class Hostile:
    """One careless connection of a kind, opened again when the server
    closes it: silent, a header line a second, a body byte a second, or
    idle after one answer."""

    KINDS = ("silent", "header_drip", "body_drip", "after_answer")

    def __init__(self, port, kind):
        self.port, self.kind, self.sock, self.step, self.reopened = port, kind, None, 0, 0

    def open(self, sel):
        try:
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            s.connect_ex((HOST, self.port))
        except OSError:
            self.sock = None
            return
        self.sock, self.step = s, 0
        sel.register(s, selectors.EVENT_READ, self)
        if self.kind == "after_answer":
            self.send(f"GET /api/health HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n\r\n".encode())

    def send(self, data):
        try:
            self.sock.send(data)
        except OSError:
            pass

    def tick(self):
        if self.sock is None:
            return
        if self.kind == "header_drip":
            self.send(b"GET /api/health HTTP/1.1\r\n" if self.step == 0 else b"X-Drip: 1\r\n")
        elif self.kind == "body_drip":
            self.send((f"POST /api/health HTTP/1.1\r\nHost: {HOST}:{self.port}\r\n"
                       "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n").encode()
                      if self.step == 0 else b" ")
        self.step += 1

    def readable(self, sel):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if data:
            return  # the one answer of after_answer: it stays idle
        sel.unregister(self.sock)
        self.sock.close()
        self.reopened += 1
        self.open(sel)


def idle(port, pid, count):
    """Item 1: `count` careless connections, each opened again when closed,
    for 40 s; meanwhile the health and a small backtest, 20 times each."""
    v = Verdict()
    sel = selectors.DefaultSelector()
    conns = [Hostile(port, Hostile.KINDS[i % 4]) for i in range(count)]
    for c in conns:
        c.open(sel)
    _, end_date = two_years(port)
    small = backtest_body(end_date[:8] + "01", end_date, False)
    results = {"health": [], "backtest": []}
    stop = threading.Event()

    def probe():
        # The probes run beside the loop that keeps the connections busy.
        stop.wait(5)
        for _ in range(20):
            if stop.is_set():
                break
            st, secs, _ = request(port, "GET", "/api/health", timeout=5)
            results["health"].append((st, secs))
            st, secs, _ = request(port, "POST", "/api/backtest/run", small, timeout=5)
            results["backtest"].append((st, secs))
            stop.wait(1.5)
        stop.set()

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()
    deadline = time.monotonic() + 90
    next_tick = time.monotonic()
    while not stop.is_set() and time.monotonic() < deadline:
        now = time.monotonic()
        if now >= next_tick:
            for c in conns:
                c.tick()
            next_tick = now + 1.0
        for key, _ in sel.select(timeout=0.05):
            key.data.readable(sel)
    stop.set()
    prober.join()
    held = sum(1 for c in conns if c.sock is not None)
    reopened = sum(c.reopened for c in conns)
    for c in conns:
        if c.sock is not None:
            c.sock.close()
    print(f"(1) {count} careless connections (silent, dripping a header or a body, idle after an "
          f"answer), opened again {reopened} times when closed; {held} open at the end", flush=True)
    for name, got in results.items():
        bad = sum(1 for st, _ in got if st != 200)
        slow = max((secs for _, secs in got), default=0.0)
        v.line(f"{name}: answers not 200 of {len(got)}", str(bad), "0", bad == 0 and len(got) > 0)
        v.line(f"{name}: slowest", f"{slow:.2f} s", "< 1 s", slow < 1.0)
    return v.missed


def non_reading(port, pid, count):
    """Item 2: `count` clients that ask for the 1-minute candle statistics
    and never read the answer."""
    v = Verdict()
    stats = {"kind": "candle", "timeframe_minutes": 1}
    # The request must be one the program answers in full, or the clients
    # would hold nothing.
    st, _, whole = request(port, "POST", "/api/stats/run", stats, timeout=130)
    if st != 200:
        print(f"(2) the statistics request is refused: {st} {whole[:300]!r}")
        return 1
    body = json.dumps(stats).encode()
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
    health_failures, slowest = 0, 0.0
    while time.monotonic() < deadline:
        st, secs, _ = request(port, "GET", "/api/health", timeout=5)
        health_failures += st != 200
        slowest = max(slowest, secs)
        time.sleep(2)
    top = peak.stop()
    for s in socks:
        s.close()
    print(f"(2) {len(socks)} clients of POST /api/stats/run that do not read "
          f"(the answer: {len(whole) / (1 << 20):.1f} MiB)", flush=True)
    v.line("peak resident memory", mib(top), "< 2048 MiB", top < (2 << 30))
    v.line("health answers not 200 meanwhile", str(health_failures), "0", health_failures == 0)
    v.line("slowest health meanwhile", f"{slowest:.2f} s", "< 1 s", slowest < 1.0)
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
    before = rss_bytes(pid)
    peak = PeakRss(pid)

    def one():
        st, secs, _ = request(port, "POST", "/api/backtest/run", body, timeout=150)
        with lock:
            results.append((st, secs))

    threads = [threading.Thread(target=one) for _ in range(count)]
    sent = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join(200)
    top = peak.stop()
    took = time.monotonic() - sent
    time.sleep(60)
    after = rss_bytes(pid)
    counts = {}
    for st, _ in results:
        counts[st] = counts.get(st, 0) + 1
    others = sum(n for st, n in counts.items() if st not in (200, 504))
    slowest = max((secs for _, secs in results), default=0.0)
    print(f"(3) {count} backtests {start}..{end}, timeframe 1, PB-trend filter "
          f"(one alone: {probe_secs:.1f} s; {mib(before)} resident before the burst; "
          f"all answered in {took:.1f} s, the slowest in {slowest:.1f} s)", flush=True)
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
