#!/usr/bin/env python3
"""Careless and hostile clients against a running program on the loopback.

  soak-clients.py idle   [--port P] [--connections N] [--seconds S] [--probes K]
      N connections split four ways (silent; a header line a second; a body
      byte a second; idle after one answer), each opened again when the
      server closes it. Meanwhile GET /api/health and a small backtest are
      asked K times each; prints how many answered 200 and the slowest.
  soak-clients.py deaf   [--port P] [--clients N] [--seconds S] [--pid PID]
      N clients send POST /api/stats/run for the 1-minute candle statistics
      and never read. Prints the peak resident memory of PID (when given)
      and whether /api/health answered 200 throughout.

Only 127.0.0.1 is ever reached; every loop ends after --seconds.
"""
import argparse
import json
import selectors
import socket
import sys
import time

HOST = "127.0.0.1"


def host_header(port):
    return f"Host: {HOST}:{port}\r\n"


def request(port, method, path, body=None):
    head = f"{method} {path} HTTP/1.1\r\n{host_header(port)}Connection: close\r\n"
    data = b""
    if body is not None:
        data = json.dumps(body).encode()
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    return (head + "\r\n").encode() + data


def ask(port, method, path, body=None, timeout=10.0):
    """(status, seconds) of one request on a fresh connection; status 0 on failure."""
    t0 = time.monotonic()
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(request(port, method, path, body))
            got = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        line = got.split(b"\r\n", 1)[0].split()
        status = int(line[1]) if len(line) > 1 else 0
    except OSError:
        status = 0
    return status, time.monotonic() - t0


class Idle:
    """One hostile connection of a kind, reopened when closed."""

    KINDS = ("silent", "header_drip", "body_drip", "after_answer")

    def __init__(self, port, kind):
        self.port, self.kind = port, kind
        self.sock = None
        self.step = 0
        self.reopened = 0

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
            self.send(f"GET /api/health HTTP/1.1\r\n{host_header(self.port)}\r\n".encode())

    def send(self, data):
        try:
            self.sock.send(data)
        except OSError:
            pass

    def tick(self):
        """Called once a second."""
        if self.sock is None:
            return
        if self.kind == "header_drip":
            self.send(b"GET /api/health HTTP/1.1\r\n" if self.step == 0 else b"X-Drip: 1\r\n")
        elif self.kind == "body_drip":
            if self.step == 0:
                self.send((f"POST /api/health HTTP/1.1\r\n{host_header(self.port)}"
                           "Content-Type: application/json\r\nContent-Length: 100000\r\n\r\n").encode())
            else:
                self.send(b" ")
        self.step += 1

    def readable(self, sel):
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return
        except OSError:
            data = b""
        if data:
            return  # the answer of after_answer: stay idle
        sel.unregister(self.sock)
        self.sock.close()
        self.reopened += 1
        self.open(sel)


def run_idle(args):
    sel = selectors.DefaultSelector()
    conns = [Idle(args.port, Idle.KINDS[i % 4]) for i in range(args.connections)]
    for c in conns:
        c.open(sel)
    end = time.monotonic() + args.seconds
    next_tick = time.monotonic()
    next_probe = time.monotonic() + 3.0
    probes = {"health": [], "backtest": []}
    while time.monotonic() < end:
        now = time.monotonic()
        if now >= next_tick:
            for c in conns:
                c.tick()
            next_tick = now + 1.0
        if now >= next_probe and len(probes["health"]) < args.probes:
            probes["health"].append(ask(args.port, "GET", "/api/health"))
            if args.backtest:
                with open(args.backtest) as f:
                    body = json.load(f)
                probes["backtest"].append(ask(args.port, "POST", "/api/backtest/run", body))
            next_probe = now + max(0.2, (args.seconds - 4.0) / max(1, args.probes))
        for key, _ in sel.select(timeout=0.05):
            key.data.readable(sel)
    open_now = sum(1 for c in conns if c.sock is not None)
    print(f"hostile connections held open: {open_now} of {args.connections}; "
          f"reopened after the server closed them: {sum(c.reopened for c in conns)}")
    for name, got in probes.items():
        if not got:
            continue
        ok = sum(1 for st, _ in got if st == 200)
        slow = max(sec for _, sec in got)
        print(f"{name}: {ok} of {len(got)} answered 200; slowest {slow:.3f} s (goal: all 200 within 1 s)")
    for c in conns:
        if c.sock is not None:
            c.sock.close()


def rss_of(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


def run_deaf(args):
    body = {"kind": "candle", "timeframe_minutes": 1}
    socks = []
    for _ in range(args.clients):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        try:
            s.connect((HOST, args.port))
            data = json.dumps(body).encode()
            s.sendall((f"POST /api/stats/run HTTP/1.1\r\n{host_header(args.port)}"
                       f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n\r\n").encode() + data)
            socks.append(s)
        except OSError:
            s.close()
    start_rss = rss_of(args.pid) if args.pid else 0
    peak = start_rss
    health = []
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        if args.pid:
            peak = max(peak, rss_of(args.pid))
        health.append(ask(args.port, "GET", "/api/health", timeout=5.0))
        time.sleep(0.5)
    ok = sum(1 for st, _ in health if st == 200)
    slow = max((sec for _, sec in health), default=0.0)
    print(f"deaf clients: {len(socks)} of {args.clients} sent their request")
    if args.pid:
        print(f"resident memory: {start_rss / 2**20:.0f} MiB at the start, peak {peak / 2**20:.0f} MiB "
              f"(goal: under 2048 MiB)")
    print(f"health during it: {ok} of {len(health)} answered 200; slowest {slow:.3f} s")
    for s in socks:
        s.close()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="mode", required=True)
    i = sub.add_parser("idle")
    i.add_argument("--port", type=int, default=13001)
    i.add_argument("--connections", type=int, default=2000)
    i.add_argument("--seconds", type=float, default=30.0)
    i.add_argument("--probes", type=int, default=20)
    i.add_argument("--backtest", help="a file with the JSON body of a small backtest")
    d = sub.add_parser("deaf")
    d.add_argument("--port", type=int, default=13001)
    d.add_argument("--clients", type=int, default=256)
    d.add_argument("--seconds", type=float, default=60.0)
    d.add_argument("--pid", type=int)
    args = p.parse_args()
    if args.mode == "idle":
        run_idle(args)
    else:
        run_deaf(args)


if __name__ == "__main__":
    sys.exit(main())
