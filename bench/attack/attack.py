#!/usr/bin/env python3
"""Adversarial run against the control port: one daemon on the simulated platform, loopback only.

Starts trelk-sim serve (a simulated host in a process of its own) and build/trelk in ttys mode on
a temporary configuration under a low descriptor limit (prlimit --nofile, 512 by default), fills
the table with --clients clients, and then runs each attack of ATTACKS in turn against that one
daemon: plain (trelk_allow 127.0.0.1) or TLS with client certificates (--mode; "both" runs the
rows once against a plain daemon and once against a TLS one). For each attack it shows that

  - a front end with valid credentials, connecting afresh, gets "ping" answered within 1 s,
    again and again while the attack runs and once it is over;
  - the table and its totals are intact: "show" and "sh curclients" answer as before it;
  - the daemon's resident memory (VmRSS) comes back within 20 % of what it was before the
    attack, once the attackers have left;
  - the log grew by a bounded number of lines (--log-bound per attack);

and prints one row per attack. Exit status 0 only when every row holds.

Every count is bounded (--scale multiplies them) and so is every wait; every process and file it
made is gone when it ends, also on failure. The log level is "info" (trelk_loglevel): at "debug"
every command a peer sends is an entry by design.

To add an attack, subclass Attack (name, modes, begin(), end()) and append it to ATTACKS.

    python3 bench/attack/attack.py [--bin build] [--mode plain|tls|both] [--clients 10000]
"""
import argparse
import contextlib
import os
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

PONG = b"+OK\npong\n#END#\n"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certs(d):
    """A CA, the daemon's certificate and a front end's, made with the openssl tool."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key",
        "-out", "ca.crt", "-days", "2", "-subj", "/CN=attack CA")
    for name in ("server", "fe"):
        run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", f"{name}.key",
            "-out", f"{name}.csr", "-subj", "/CN=localhost")
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.crt", "-days", "2", "-extfile", f"{name}.ext")
    for f in os.listdir(d):
        if f.endswith(".key"):
            os.chmod(os.path.join(d, f), 0o600)


class Daemon:
    def __init__(self, args, tmp, tls):
        self.args = args
        self.tmp = tmp
        self.tls = tls
        self.port = free_port()
        self.host_sock = os.path.join(tmp, "host.sock")
        self.logfile = os.path.join(tmp, "trelk.log")
        self.host = None
        self.proc = None
        self.client_ctx = None
        if tls:
            make_certs(tmp)
            c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            c.load_verify_locations(os.path.join(tmp, "ca.crt"))
            c.load_cert_chain(os.path.join(tmp, "fe.crt"), os.path.join(tmp, "fe.key"))
            self.client_ctx = c

    def conf(self):
        n = self.args.clients + 64
        s = {
            "trelk_mode": "ttys",
            "trelk_port": str(self.port),
            "trelk_listen": "127.0.0.1",
            "trelk_allow": "127.0.0.1",
            "trelk_maxusers": str(n),
            "trelk_firstqueue": str(max(1000, 2 * n + 1000)),
            "trelk_pidfile": os.path.join(self.tmp, "trelk.pid"),
            "trelk_platform": "sim:" + self.host_sock,
            "trelk_fwscript": os.path.join(self.tmp, "fw.sh"),
            "trelk_logfile": self.logfile,
            "trelk_loglevel": "info",
        }
        if self.tls:
            s.update({"trelk_secure": "yes", "trelk_cert": os.path.join(self.tmp, "server.crt"),
                      "trelk_key": os.path.join(self.tmp, "server.key"),
                      "trelk_cafile": os.path.join(self.tmp, "ca.crt")})
        return s

    def start(self):
        with open(os.path.join(self.tmp, "fw.sh"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.tmp, "fw.sh"), 0o755)
        conf = os.path.join(self.tmp, "trelk.conf")
        with open(conf, "w") as f:
            for k, v in self.conf().items():
                f.write(f'{k} = "{v}"\n')
        self.host = subprocess.Popen([os.path.join(self.args.bin, "trelk-sim"), "serve", "--socket", self.host_sock],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        for _ in range(100):
            if os.path.exists(self.host_sock):
                break
            time.sleep(0.05)
        nofile = str(self.args.nofile)
        self.proc = subprocess.Popen(["prlimit", f"--nofile={nofile}:{nofile}", "--",
                                      os.path.join(self.args.bin, "trelk"), "-f", conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.tmp, "stderr.txt"), "w"),
                                     start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"trelk ended at start with status {self.proc.returncode}")
            if self.ping(2.0) is not None:
                return
            time.sleep(0.1)
        raise RuntimeError("trelk did not answer on its port")

    def stop(self):
        for p in (self.proc, self.host):
            if p is not None and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    # -- the front end with valid credentials ---------------------------------------------------

    def connect(self, timeout=3.0, source=None):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout,
                                     source_address=(source, 0) if source else None)
        if self.tls:
            s = self.client_ctx.wrap_socket(s, server_hostname="localhost")
        return s

    @staticmethod
    def read_reply(s):
        got = b""
        while not got.endswith(b"#END#\n"):
            b = s.recv(65536)
            if not b:
                break
            got += b
        return got

    def command(self, s, line):
        s.sendall(line.encode() + b"\n")  # one write: one record over TLS
        return self.read_reply(s)

    def ping(self, timeout=3.0):
        """Seconds from connect to the pong, for a fresh front end; None when it failed."""
        t0 = time.monotonic()
        try:
            with contextlib.closing(self.connect(timeout)) as s:
                if self.command(s, "ping") == PONG:
                    return time.monotonic() - t0
        except (OSError, ssl.SSLError):
            pass
        return None

    def snapshot(self):
        with contextlib.closing(self.connect(10)) as s:
            s.settimeout(30)
            return self.command(s, "show"), self.command(s, "sh curclients")

    def fill(self, n):
        with contextlib.closing(self.connect(10)) as s:
            s.settimeout(60)
            batch = 200
            for first in range(0, n, batch):
                lines = []
                for i in range(first, min(n, first + batch)):
                    hi, lo = divmod(i, 254)
                    ip = f"10.{(hi >> 8) % 254}.{hi & 255}.{lo + 1}"
                    lines.append(f"add {i + 1} user{i + 1} {ip} 1 1 512 2048 0 1 0 0 0")
                for l in lines:
                    s.sendall(l.encode() + b"\n")
                got = b""
                while got.count(b"#END#\n") < len(lines):
                    b = s.recv(65536)
                    if not b:
                        raise RuntimeError("fill: the daemon closed the connection")
                    got += b
                if got != b"+OK\n#END#\n" * len(lines):
                    raise RuntimeError(f"fill: refused in {lines[0]} ...: {got[:200]!r}")

    # -- what the daemon holds -------------------------------------------------------------------

    def pid(self):
        # prlimit execs the daemon: the same process.
        return self.proc.pid

    def rss_kib(self):
        with open(f"/proc/{self.pid()}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    def status(self, key):
        with open(f"/proc/{self.pid()}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return line.split()[1]
        return "?"

    def fds(self):
        try:
            return len(os.listdir(f"/proc/{self.pid()}/fd"))
        except OSError:
            return -1

    def log_lines(self):
        try:
            with open(self.logfile, "rb") as f:
                return sum(1 for _ in f)
        except OSError:
            return 0


def raise_own_limit(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


def open_idle(d, n, source=None, rcvbuf=None):
    """n TCP connections to the control port that send nothing."""
    out = []
    for _ in range(n):
        s = socket.socket()
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            s.bind((source, 0))
        s.settimeout(5)
        try:
            s.connect(("127.0.0.1", d.port))
        except OSError:
            s.close()
            continue
        out.append(s)
    return out


class Attack:
    name = "?"
    modes = ("plain", "tls")
    hold = 3.0  # seconds the attack holds while the front end probes

    def begin(self, d):
        """Starts the attack; whatever it holds stays until end()."""

    def end(self, d):
        """The attackers leave. Returns a note for the table (what the attack saw)."""
        return ""


class IdleBeyondFdLimit(Attack):
    name = "idle connections beyond the fd limit"

    def begin(self, d):
        self.n = int((d.args.nofile + 200) * d.args.scale)
        self.socks = open_idle(d, self.n)

    def end(self, d):
        shed = 0
        for s in self.socks:
            s.setblocking(False)
            try:
                if s.recv(1) == b"":
                    shed += 1
            except BlockingIOError:
                pass
            except OSError:
                shed += 1
            s.close()
        return f"{len(self.socks)} held, {shed} shed by the daemon"


class IdleNoHandshake(Attack):
    name = "idle, no TLS handshake"
    modes = ("tls",)
    hold = 12.0  # past the handshake deadline

    def begin(self, d):
        self.socks = open_idle(d, int(300 * d.args.scale))

    def end(self, d):
        closed = 0
        for s in self.socks:
            s.setblocking(False)
            try:
                closed += 1 if s.recv(1) == b"" else 0
            except BlockingIOError:
                pass
            except OSError:
                closed += 1
            s.close()
        return f"{len(self.socks)} held, {closed} closed at the handshake deadline"


class NeverReading(Attack):
    name = "peers that never read (show, pipelined)"

    def begin(self, d):
        self.socks = []
        for _ in range(int(100 * d.args.scale)):
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.settimeout(5)
            s.connect(("127.0.0.1", d.port))
            if d.tls:
                s = d.client_ctx.wrap_socket(s, server_hostname="localhost")
            try:
                for _ in range(20):
                    s.sendall(b"show\n")
            except (OSError, ssl.SSLError):
                pass
            self.socks.append(s)

    def end(self, d):
        for s in self.socks:
            with contextlib.suppress(OSError):
                s.close()
        return f"{len(self.socks)} peers, 20 show each, none read"


class NeverReadingPastDeadline(NeverReading):
    name = "never-reading peers past the reply deadline"
    hold = 34.0

    def begin(self, d):
        scale = d.args.scale
        d.args.scale = scale * 0.3
        try:
            super().begin(d)
        finally:
            d.args.scale = scale


class BadLines(Attack):
    name = "NUL and over-long lines"

    def begin(self, d):
        long_add = "add 60002 ab 10.200.0.2 1 1 512 1024 0 1 0 0 "
        long_add += "0" * (300 - len(long_add)) + "4"
        long_del = "del 1 " + "0" * 298 + "1"
        self.lines = [b"del 1 1\0 and more", long_add.encode(), long_del.encode(), b"\0ping",
                      b"x" * 5000, b"sh\0ow"]
        self.socks = []
        self.replies = []
        self.threads = []
        for _ in range(int(20 * d.args.scale)):
            t = threading.Thread(target=self.run, args=(d,))
            t.start()
            self.threads.append(t)

    def run(self, d):
        try:
            with contextlib.closing(d.connect(5)) as s:
                s.settimeout(10)
                for _ in range(10):
                    for l in self.lines:
                        # Over TLS a line over 254 bytes is cut by the record's end all the same.
                        s.sendall(l + b"\n")
                        self.replies.append(d.read_reply(s))
        except (OSError, ssl.SSLError) as e:
            self.replies.append(repr(e).encode())

    def end(self, d):
        for t in self.threads:
            t.join(60)
        oks = sum(1 for r in self.replies if r.startswith(b"+OK"))
        errs = sum(1 for r in self.replies if r.startswith(b"-ERR"))
        if oks:
            self.failed = f"{oks} bad lines answered +OK"
        return f"{len(self.replies)} lines: {errs} -ERR, {oks} +OK"


class LogFlood(Attack):
    name = "log flood (refused peers, failed handshakes)"

    def begin(self, d):
        self.count = 0
        n = int(600 * d.args.scale)
        for i in range(n):
            # Outside trelk_allow: refused at once, an entry each but for the rate limit.
            with contextlib.suppress(OSError):
                s = socket.create_connection(("127.0.0.1", d.port), timeout=2, source_address=("127.0.0.2", 0))
                s.close()
                self.count += 1
            if d.tls:
                # Inside it, but plain text to the TLS port: a failed handshake each.
                with contextlib.suppress(OSError):
                    s = socket.create_connection(("127.0.0.1", d.port), timeout=2)
                    s.sendall(b"ping\n")
                    s.close()
                    self.count += 1

    def end(self, d):
        return f"{self.count} connections"


ATTACKS = [IdleBeyondFdLimit(), IdleNoHandshake(), NeverReading(), BadLines(), LogFlood(), NeverReadingPastDeadline()]


def run_attack(d, a):
    row = {"attack": a.name, "mode": "tls" if d.tls else "plain"}
    a.failed = None
    before_table = d.snapshot()
    rss0 = d.rss_kib()
    time.sleep(0.5)
    rss0 = max(rss0, d.rss_kib())  # two samples: the baseline is what the daemon holds at rest
    log0 = d.log_lines()
    fds_peak = d.fds()
    pings = []
    a.begin(d)
    t_end = time.monotonic() + a.hold
    while time.monotonic() < t_end:
        pings.append(d.ping())
        fds_peak = max(fds_peak, d.fds())
        time.sleep(0.3)
    note = a.end(d)
    # After the attackers leave: the daemon lets their sessions go.
    after_ping = None
    rss1 = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        after_ping = d.ping()
        rss1 = d.rss_kib()
        if rss1 <= rss0 * 1.2:
            break
        time.sleep(0.5)
    pings.append(after_ping)
    if os.environ.get("TRELK_ATTACK_DEBUG"):
        print(f"  threads {d.status('Threads')} fds {d.fds()} rss {d.rss_kib()} KiB", flush=True)
        with open(f"/proc/{d.pid()}/smaps_rollup") as f:
            print("  " + " ".join(l.strip() for l in f if l.split()[0] in ("Rss:", "Anonymous:", "Private_Dirty:")))
        maps = []
        cur = None
        with open(f"/proc/{d.pid()}/smaps") as f:
            for l in f:
                p = l.split()
                if "-" in p[0] and len(p) >= 5:
                    cur = l.strip()
                elif p[0] == "Rss:":
                    maps.append((int(p[1]), cur))
        for kb, m in sorted(maps, reverse=True)[:8]:
            print(f"  {kb:8d} kB {m}")
        if os.environ.get("TRELK_ATTACK_DEBUG") == "gdb":
            r = subprocess.run(["gdb", "-p", str(d.pid()), "-batch", "-ex", "call (int)malloc_trim(0)",
                                "-ex", "call (void)malloc_stats()"], capture_output=True, text=True)
            print("  gdb: " + " | ".join(l for l in (r.stdout + r.stderr).splitlines() if l.startswith("$") or "ystem bytes" in l or "in use" in l)[:600])
            print(f"  after a malloc_trim by hand: rss {d.rss_kib()} KiB", flush=True)
    table_ok = d.snapshot() == before_table
    log1 = d.log_lines()
    worst = None if any(p is None for p in pings) else max(pings)
    row.update(
        pings=len(pings), worst=worst, table=table_ok, rss0=rss0, rss1=rss1, rss_ratio=rss1 / rss0,
        log=log1 - log0, fds=fds_peak, note=note,
    )
    row["ok"] = (worst is not None and worst < 1.0 and table_ok and row["rss_ratio"] <= 1.2 and
                 row["log"] <= d.args.log_bound and a.failed is None and d.proc.poll() is None)
    if a.failed:
        row["note"] += "; " + a.failed
    return row


def print_table(rows):
    head = f"{'mode':5} {'attack':46} {'pings':>5} {'worst ping':>10} {'table':>6} {'RSS before':>10} " \
           f"{'RSS after':>10} {'ratio':>6} {'log +':>5} {'fds max':>7}  result  what the attack saw"
    print(head)
    print("-" * len(head))
    for r in rows:
        worst = f"{r['worst'] * 1000:.0f} ms" if r["worst"] is not None else "FAILED"
        print(f"{r['mode']:5} {r['attack']:46} {r['pings']:5d} {worst:>10} {'intact' if r['table'] else 'CHANGED':>6} "
              f"{r['rss0'] / 1024:8.1f}MB {r['rss1'] / 1024:8.1f}MB {r['rss_ratio']:6.2f} {r['log']:5d} "
              f"{r['fds']:7d}  {'ok' if r['ok'] else 'FAIL':6}  {r['note']}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--bin", default="build")
    ap.add_argument("--mode", choices=("plain", "tls", "both"), default="both")
    ap.add_argument("--clients", type=int, default=10000)
    ap.add_argument("--nofile", type=int, default=512, help="the daemon's descriptor limit (prlimit)")
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies every attacker count")
    ap.add_argument("--log-bound", type=int, default=60, help="log lines an attack may add")
    ap.add_argument("--only", default="", help="run only attacks whose name holds this text")
    args = ap.parse_args()
    raise_own_limit(8192)
    rows = []
    modes = ("plain", "tls") if args.mode == "both" else (args.mode,)
    for mode in modes:
        tmp = tempfile.mkdtemp(prefix="trelk-attack-")
        d = Daemon(args, tmp, mode == "tls")
        try:
            d.start()
            t0 = time.monotonic()
            d.fill(args.clients)
            # The log is written behind the daemon's back: let the fill's entries land first.
            last = -1
            while d.log_lines() != last:
                last = d.log_lines()
                time.sleep(1.0)
            print(f"[{mode}] {args.clients} clients added in {time.monotonic() - t0:.1f} s; "
                  f"descriptor limit {args.nofile}; RSS {d.rss_kib() / 1024:.1f} MB", flush=True)
            for a in ATTACKS:
                if mode not in a.modes or args.only not in a.name:
                    continue
                rows.append(run_attack(d, a))
                print_table(rows[-1:]) if False else None
                print(f"[{mode}] {a.name}: {'ok' if rows[-1]['ok'] else 'FAIL'}", flush=True)
            if d.proc.poll() is not None:
                print(f"[{mode}] the daemon ended with status {d.proc.returncode}", flush=True)
        finally:
            d.stop()
            if os.environ.get("TRELK_ATTACK_KEEP"):
                print(f"[{mode}] kept {tmp}")
            else:
                shutil.rmtree(tmp, ignore_errors=True)
    print()
    print_table(rows)
    return 0 if rows and all(r["ok"] for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
