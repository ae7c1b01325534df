#!/usr/bin/env python3
"""Soak run: the real daemon under churn, traffic, reloads and kernel faults, with a ledger.

Starts build/trelk in ttys mode on a temporary configuration (a free loopback port, its own
PID file, trelk_platform "sim:PATH" with the daemon serving its own simulated host at PATH,
trelk_account_period 1 s, the log on standard error, read here through a pipe). For
--seconds it keeps --sessions front-end sessions busy with add, del, mod, info and show over
the control protocol, passes traffic for the clients present with trelk-sim inject, sends
SIGHUP now and then, and makes the kernel refuse a call now and then (trelk-sim fault
refuse). Then it winds every session down and checks:

  - bytes injected per client equal bytes handed over by info, upload and download apart
    (every difference is listed per client; bytes lost must be 0, and none counted twice);
  - no packet of a client present passed unshaped (the verdict of each injection names the
    client's pipe or queue);
  - the daemon is still up and answers ping;
  - resident memory (VmRSS) and open descriptors (/proc/PID/fd) are flat: the last third of
    the samples against the first third, warm-up left out (judged from 120 s of samples on;
    a shorter run prints the figures only);
  - every ERR entry of the log is explained by a fault injected before it (each fault explains
    a few entries that name its option or the command line it refused); the others are listed.

Exit status 0 only when every check holds.

The accounting rule. A client's totals are handed over by info and only by info; del hands
over nothing, so bytes counted since the last info are lost by design unless the front end
calls info before del. The driver therefore behaves as a careful front end, and the ledger
counts exactly what such a front end is owed:

  1. Every add uses a client id never used before, so each client line of an info reply
     belongs to exactly one client incarnation, whatever address or product it has.
  2. Only the session that added a client touches it, one step at a time: traffic for it is
     injected only after its add was answered "+OK" and before its del is sent, and never
     while its own mod is under way. Every byte of such traffic is owed (injected-up /
     injected-down).
  3. Before del, the session stops the client's traffic and waits until the accounting pass
     has read the client's rules after the last injection: a canary client, added first into
     an empty table (slot 0, which every pass visits first), gets a packet, and its rule
     counter is polled until a pass zeroes it; two such zeroings whose packets were sent
     after the client's last injection prove that one whole pass ran after it. Then it calls
     info, then del. A correct daemon has by then handed every byte over.
  4. Every info reply, from any session, is added to the ledger per client (handed-up /
     handed-down): info hands each total over once, whoever asks.
  5. At the end every session takes its client through step 3, the canary last.

So, per client, handed-over must equal injected. Less is a loss (a mod that drops its old
rules' bytes, a refused read that zeroes bytes never read, a del of a client whose totals a
pass added after the last info, an add answered "+OK" without rules ...); more is bytes
counted twice (a refused zero). Both are reported.

    python3 bench/soak/soak.py [--bin build] [--seconds 600] [--sessions 1000]
    make soak SOAK_SECONDS=30
"""
import argparse
import asyncio
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# Kernel calls the driver makes the kernel refuse, and what the log may then say: the
# interpreter's complaint names the option, the firewall plan names the line it ran.
FAULTS = {
    "IP_FW_ADD": [r"IP_FW_ADD", r"Firewall command failed \(status \d+\): ipfw -q add "],
    # A refusal planted for IP_FW_DEL, IP_FW_ZERO or IP_FW_GET also refuses the kernel's read-and-zero
    # (IP_FW_GET_ZERO_RANGE) that the pass and a tariff change's removal of the old rules (logged as
    # "ipfw delete N N+1") use, so that "refuse the read" or "the zero" keeps its meaning.
    "IP_FW_DEL": [r"IP_FW_DEL", r"IP_FW_GET_ZERO_RANGE", r"Firewall command failed \(status \d+\): ipfw delete "],
    "IP_FW_ZERO": [r"IP_FW_ZERO", r"IP_FW_GET_ZERO_RANGE", r"Firewall command failed \(status \d+\): ipfw (-q )?zero ",
                   r"Firewall command failed \(status \d+\): ipfw delete "],
    "IP_FW_GET": [r"IP_FW_GET", r"ipfw (-q )?show", r"Firewall command failed \(status \d+\): ipfw delete "],
    "IP_DUMMYNET_CONFIGURE": [r"IP_DUMMYNET_CONFIGURE",
                              r"Firewall command failed \(status \d+\): ipfw -q (pipe|queue) \d+ config "],
    "IP_DUMMYNET_DEL": [r"IP_DUMMYNET_DEL",
                        r"Firewall command failed \(status \d+\): ipfw (-q )?(pipe|queue) delete "],
}
ERR_PER_REFUSAL = 3  # entries one refused call may cause: complaint, failed line, a consequence

CANARY_ID = 1
CANARY_IP = "10.9.0.1"
OUTSIDE = "192.0.2.1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Log:
    """The daemon's standard error, read on a thread. ERR entries and the firewall lines are
    kept in order with their time (and written to log.txt beside the configuration); the rest,
    mostly lock entries, are only counted."""

    def __init__(self, stream, path):
        self.events = []  # (monotonic time, "ERR" or "FW", text after the tag)
        self.errs = []
        self.lines = 0
        self.sanitizer = []
        self._out = open(path, "w")
        self._t = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._t.start()

    def _read(self, stream):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines += 1
            now = time.monotonic()
            if line.startswith("[ERR] "):
                self.events.append((now, "ERR", line[6:]))
                self.errs.append((now, line[6:]))
                self._out.write(line + "\n")
            elif line.startswith("[FW] "):
                self.events.append((now, "FW", line[5:]))
                self._out.write(line + "\n")
            elif "Sanitizer" in line or "runtime error" in line:
                self.sanitizer.append(line)
                self._out.write(line + "\n")
        self._out.close()

    def join(self, timeout):
        self._t.join(timeout)


class Daemon:
    def __init__(self, bindir, tmp, sessions):
        self.bindir = bindir
        self.tmp = tmp
        self.port = free_port()
        self.sock = os.path.join(tmp, "host.sock")
        self.conf = os.path.join(tmp, "trelk.conf")
        script = os.path.join(tmp, "firewall.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(script, 0o755)
        self.settings = {
            "trelk_mode": "ttys",
            "trelk_port": str(self.port),
            "trelk_listen": "127.0.0.1",
            "trelk_maxusers": str(sessions + 64),
            # Own pipes are numbered up to 2 * trelk_maxusers; the shared queues' pipes start
            # at trelk_firstqueue (1000 by default), so past 500 clients the two would meet.
            "trelk_firstqueue": str(max(1000, 2 * (sessions + 64) + 1000)),
            "trelk_pidfile": os.path.join(tmp, "trelk.pid"),
            "trelk_platform": "sim:" + self.sock,
            "trelk_fwscript": script,
            "trelk_account_period": "1",
            "trelk_logstderr": "yes",
        }
        self.write_conf()
        self.proc = None
        self.log = None

    def write_conf(self):
        with open(self.conf, "w") as f:
            for k, v in self.settings.items():
                f.write(f'{k} = "{v}"\n')

    def start(self):
        self.proc = subprocess.Popen([os.path.join(self.bindir, "trelk"), "-f", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.log = Log(self.proc.stderr, os.path.join(self.tmp, "log.txt"))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"trelk ended at start with status {self.proc.returncode}")
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    s.sendall(b"ping\n")
                    if b"#END#" in s.recv(100):
                        return
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("trelk did not answer on its port")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def sample(self):
        """(VmRSS in KiB, open descriptors), or None when the process is gone."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            fds = len(os.listdir(f"/proc/{self.proc.pid}/fd"))
            return rss, fds
        except (OSError, StopIteration):
            return None

    def reload(self):
        self.write_conf()
        os.kill(self.proc.pid, signal.SIGHUP)

    def stop(self):
        if self.running():
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.log:
            self.log.join(5)


class Client:
    """One incarnation of a client, owned by one session."""

    __slots__ = ("cid", "ip", "product", "aggregation", "inj_up", "inj_down", "got_up", "got_down",
                 "deleted", "mods")

    def __init__(self, cid, ip, product, aggregation):
        self.cid, self.ip, self.product, self.aggregation = cid, ip, product, aggregation
        self.inj_up = self.inj_down = self.got_up = self.got_down = 0
        self.deleted = False
        self.mods = 0


class Soak:
    def __init__(self, args, daemon):
        self.args = args
        self.d = daemon
        self.sim = os.path.join(args.bin, "trelk-sim")
        self.ipfw = os.path.join(args.bin, "trelk-ipfw")
        self.clients = {}  # cid -> Client
        self.unknown_lines = []
        self.next_cid = CANARY_ID + 1
        self.free_ips = [f"10.1.{a}.{b}" for a in range(0, 8) for b in range(1, 255)]
        random.shuffle(self.free_ips)
        self.stopping = False
        self.inject_sem = asyncio.Semaphore(args.inject_parallel)
        self.stats = {k: 0 for k in ("add", "add_err", "del", "del_err", "mod", "mod_err", "info", "show",
                                     "inject", "inject_fail", "unshaped", "reconnect", "reload", "fault")}
        self.unshaped = []
        self.faults = []  # (monotonic time, option, count)
        self.queue_refusals = 0  # adds refused for want of a queue group, each with its ERR entry
        self.samples = []  # (monotonic time, rss KiB, fds)
        self.zeroings = []  # monotonic times at which canary packets were sent that a pass then zeroed
        self.clock_event = asyncio.Event()
        self.info_event = asyncio.Event()
        self.infos_done = []
        self.sessions_done = False
        self.clock_done = False
        self.warm = None

    # -- protocol ------------------------------------------------------------------------------

    async def connect(self):
        for attempt in range(100):
            try:
                return await asyncio.open_connection("127.0.0.1", self.d.port)
            except OSError:
                await asyncio.sleep(0.05 * (attempt + 1))
        raise RuntimeError("cannot connect to the daemon")

    @staticmethod
    async def command(conn, line):
        reader, writer = conn
        writer.write(line.encode() + b"\n")
        await writer.drain()
        lines = []
        while True:
            raw = await asyncio.wait_for(reader.readline(), 120)
            if not raw:
                raise ConnectionError("connection closed during " + line)
            l = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(l)
            if l == "#END#":
                return lines

    def take_info(self, reply):
        for l in reply[1:-1]:
            f = l.split("|")
            if len(f) < 11:
                continue
            try:
                cid, up, down = int(f[0]), int(f[9]), int(f[10])
            except ValueError:
                self.unknown_lines.append(l)
                continue
            c = self.clients.get(cid)
            if c is None:
                self.unknown_lines.append(l)
                continue
            c.got_up += up
            c.got_down += down

    async def info(self, conn):
        r = await self.command(conn, "info")
        self.stats["info"] += 1
        if r and r[0] == "+OK":
            self.take_info(r)

    # -- traffic ---------------------------------------------------------------------------------

    async def run_tool(self, *argv, limit=True):
        if limit:
            async with self.inject_sem:
                return await self.run_tool(*argv, limit=False)
        p = await asyncio.create_subprocess_exec(*argv, stdout=asyncio.subprocess.PIPE,
                                                 stderr=asyncio.subprocess.PIPE)
        out, err = await p.communicate()
        return p.returncode, out.decode(errors="replace").strip(), err.decode(errors="replace").strip()

    async def inject(self, c, upload, size, count):
        src, dst = (c.ip, OUTSIDE) if upload else (OUTSIDE, c.ip)
        rc, out, err = await self.run_tool(self.sim, "--socket", self.d.sock, "inject", "--src", src, "--dst",
                                           dst, "--bytes", str(size), "--count", str(count))
        if rc != 0:
            self.stats["inject_fail"] += 1
            return
        self.stats["inject"] += 1
        # The simulated host has counted the bytes: they are owed to the client.
        if upload:
            c.inj_up += size * count
        else:
            c.inj_down += size * count
        if not (out.startswith("pipe ") or out.startswith("queue ")):
            self.stats["unshaped"] += 1
            if len(self.unshaped) < 20:
                self.unshaped.append(f"client {c.cid} {src} -> {dst}: {out}")

    # -- the pass clock --------------------------------------------------------------------------

    async def canary_rule(self):
        # The first add into an empty table gets firewall id 0: its upload rule is the first.
        rule = int(self.d.settings.get("trelk_firstrule", "100"))
        rc, out, _ = await self.run_tool(self.ipfw, "--platform", "sim:" + self.d.sock, "--counter", str(rule),
                                         limit=False)
        if rc != 0 or not out.isdigit():
            raise RuntimeError(f"the canary's rule {rule} is not in the kernel ({out})")
        return rule

    async def pass_clock(self, canary, rule):
        while not self.stopping or not self.clock_done:
            sent = time.monotonic()
            await self.inject(canary, True, 40, 1)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                rc, out, _ = await self.run_tool(self.ipfw, "--platform", "sim:" + self.d.sock, "--counter",
                                                 str(rule), limit=False)
                if rc == 0 and out == "0":
                    break
                await asyncio.sleep(0.1)
            self.zeroings.append(sent)
            self.clock_event.set()
            self.clock_event = asyncio.Event()
            if self.stopping and self.sessions_done:
                self.clock_done = True

    async def collector(self, conn):
        """One info after another on a connection of its own, for the sessions that retire."""
        while not self.sessions_done:
            started = time.monotonic()
            await self.info(conn)
            self.infos_done.append(started)
            event, self.info_event = self.info_event, asyncio.Event()
            event.set()
            await asyncio.sleep(0.3)

    async def collected(self, since):
        """Returns once an info that began after `since` has been answered."""
        while not self.infos_done or self.infos_done[-1] <= since:
            await self.info_event.wait()

    async def settled(self, since):
        """Returns once a whole accounting pass ran after `since`."""
        while sum(1 for z in self.zeroings if z > since) < 2:
            await self.clock_event.wait()

    # -- sessions --------------------------------------------------------------------------------

    def new_client(self):
        cid = self.next_cid
        self.next_cid += 1
        ip = self.free_ips.pop()
        product = random.randint(1, 5)
        aggregation = random.choice((1, 1, 1, 2, 3))
        c = Client(cid, ip, product, aggregation)
        self.clients[cid] = c
        return c

    @staticmethod
    def bandwidth(c):
        # Clients in shared queues take their product's rates, as a provider sells them, so
        # they share groups; clients with pipes of their own get rates of their own.
        if c.aggregation >= 2:
            return 128 * c.product, 512 * c.product
        return random.choice((64, 128, 512, 1024)), random.choice((256, 1024, 2048))

    async def retire(self, conn, c, last_traffic):
        await self.settled(last_traffic)
        await self.collected(time.monotonic())
        r = await self.command(conn, f"del {c.cid} {c.product}")
        if r[0] == "+OK":
            self.stats["del"] += 1
        else:
            self.stats["del_err"] += 1
        c.deleted = True
        self.free_ips.insert(0, c.ip)

    async def session(self, n):
        await asyncio.sleep(n * self.args.connect_spread)
        conn = await self.connect()
        try:
            while not self.stopping:
                c = self.new_client()
                up, down = self.bandwidth(c)
                r = await self.command(conn, f"add {c.cid} u{c.cid} {c.ip} {c.product} {c.aggregation} {up} {down} 0 1 0 0 0")
                if r[0] != "+OK":
                    self.stats["add_err"] += 1
                    if c.aggregation >= 2:
                        self.queue_refusals += 1
                    c.deleted = True
                    self.free_ips.insert(0, c.ip)
                    await asyncio.sleep(random.uniform(0.5, 2))
                    continue
                self.stats["add"] += 1
                last_traffic = time.monotonic()
                for _ in range(random.randint(2, 8)):
                    if self.stopping:
                        break
                    await asyncio.sleep(random.uniform(0.3, 2.0))
                    roll = random.random()
                    if roll < 0.6:
                        await self.inject(c, random.random() < 0.5, random.randint(40, 1500), random.randint(1, 20))
                        last_traffic = time.monotonic()
                    elif roll < 0.6 + self.args.mod_share:
                        newprod = random.randint(1, 5)
                        agg = random.choice((1, 1, 2, 3))
                        up, down = self.bandwidth(Client(c.cid, c.ip, newprod, agg))
                        r = await self.command(conn, f"mod {c.cid} {c.product} {newprod} {agg} {up} {down}")
                        if r[0] == "+OK":
                            self.stats["mod"] += 1
                            c.product, c.aggregation = newprod, agg
                            c.mods += 1
                        else:
                            self.stats["mod_err"] += 1
                    elif roll < 0.65 + self.args.mod_share:
                        await self.info(conn)
                    else:
                        await self.command(conn, f"show {c.cid} {c.product}")
                        self.stats["show"] += 1
                await self.retire(conn, c, last_traffic)
                if random.random() < 0.03:
                    # A front end that leaves and comes back: a session thread ends, another starts.
                    await self.command(conn, "quit")
                    conn[1].close()
                    conn = await self.connect()
                    self.stats["reconnect"] += 1
        finally:
            conn[1].close()

    # -- disturbances and samples ----------------------------------------------------------------

    async def disturb(self):
        next_reload = time.monotonic() + random.uniform(5, 15)
        next_fault = time.monotonic() + random.uniform(3, 10)
        while not self.stopping:
            await asyncio.sleep(0.5)
            now = time.monotonic()
            if now >= next_reload and self.args.reloads:
                self.d.reload()
                self.stats["reload"] += 1
                next_reload = now + random.uniform(10, 30)
            if now >= next_fault and self.args.faults:
                opt = random.choice(list(FAULTS))
                asked = time.monotonic()
                rc, _, err = await self.run_tool(self.sim, "--socket", self.d.sock, "fault", "refuse", opt, "1",
                                                 limit=False)
                if rc == 0:
                    self.faults.append((asked, opt, 1))
                    self.stats["fault"] += 1
                next_fault = now + random.uniform(8, 20)

    async def sampler(self):
        while not self.stopping:
            s = self.d.sample()
            if s and self.warm is not None and time.monotonic() >= self.warm:
                self.samples.append((time.monotonic(), s[0], s[1]))
            await asyncio.sleep(1)

    async def run(self):
        conn = await self.connect()
        canary = Client(CANARY_ID, CANARY_IP, 1, 1)
        self.clients[CANARY_ID] = canary
        r = await self.command(conn, f"add {CANARY_ID} canary {CANARY_IP} 1 1 10000 10000 0 1 0 0 0")
        if r[0] != "+OK":
            raise RuntimeError("the canary client was refused: " + " ".join(r))
        rule = await self.canary_rule()
        clock = asyncio.ensure_future(self.pass_clock(canary, rule))
        collector = asyncio.ensure_future(self.collector(await self.connect()))
        start = time.monotonic()
        # Memory and descriptors are compared once every session is connected and busy.
        self.warm = start + min(self.args.sessions * self.args.connect_spread + 5, self.args.seconds / 3)
        sessions = [asyncio.ensure_future(self.session(n)) for n in range(self.args.sessions)]
        side = [asyncio.ensure_future(self.disturb()), asyncio.ensure_future(self.sampler())]
        last_report = start
        while time.monotonic() - start < self.args.seconds:
            await asyncio.sleep(1)
            if any(t.done() and t.exception() for t in sessions):
                break
            if time.monotonic() - last_report >= 30:
                last_report = time.monotonic()
                present = sum(1 for c in self.clients.values() if not c.deleted)
                print(f"soak: {int(last_report - start)} s, {present} clients present, "
                      + ", ".join(f"{k} {v}" for k, v in self.stats.items()), flush=True)
        self.stopping = True
        await asyncio.gather(*side, return_exceptions=True)
        results = await asyncio.gather(*sessions, return_exceptions=True)
        self.session_errors = [repr(e) for e in results if isinstance(e, BaseException)]
        self.sessions_done = True
        await clock
        await collector
        # The canary last: its final packets were counted by the pass the clock saw last.
        await self.info(conn)
        r = await self.command(conn, f"del {CANARY_ID} 1")
        canary.deleted = r[0] == "+OK"
        self.pong = (await self.command(conn, "ping")) == ["+OK", "pong", "#END#"]
        conn[1].close()


def flat(samples, col, rel, slack):
    n = len(samples) // 3
    if n < 2:
        return True, "too few samples"
    first = [s[col] for s in samples[:n]]
    last = [s[col] for s in samples[-n:]]
    a, b = sum(first) / n, sum(last) / n
    return b <= a * (1 + rel) + slack, f"first third {a:.0f}, last third {b:.0f} (max {max(last)})"


# What a firewall line makes (a rule, a pipe, a queue), and what a complaint names.
MAKES = [(re.compile(r"ipfw -q add (\d+) "), "rule"), (re.compile(r"ipfw -q pipe (\d+) config "), "pipe"),
         (re.compile(r"ipfw -q queue (\d+) config "), "queue")]
NAMES = [(re.compile(r"ipfw (?:-q )?(?:zero|delete|show)((?: \d+)+)"), ("rule",)),
         (re.compile(r"ipfw (?:-q )?pipe delete((?: \d+)+)"), ("pipe",)),
         (re.compile(r"ipfw (?:-q )?queue delete((?: \d+)+)"), ("queue",)),
         (re.compile(r"rule (\d+):"), ("rule", "pipe", "queue"))]


def made(text):
    for rx, kind in MAKES:
        m = rx.search(text)
        if m:
            return (kind, int(m.group(1)))
    return None


QUEUE_GROUPS_FULL = "No available group of queue (MaxGroupOfQueue reached)."


def explain_errs(events, faults, queue_refusals=0):
    """The ERR entries no injected fault explains. A refused call explains a few entries that
    name its option or the line it refused; a refused line that makes a rule, pipe or queue
    also explains every later complaint about that object (zero, delete, show), until a line
    makes it again."""
    budget = [[t, opt, cnt * ERR_PER_REFUSAL] for t, opt, cnt in faults]
    missing = set()  # (kind, number) whose making was refused
    unexplained = []
    for t, kind, text in events:
        if kind == "FW":
            missing.discard(made(text))
            continue
        if text == QUEUE_GROUPS_FULL and queue_refusals > 0:
            queue_refusals -= 1  # an add the driver saw refused
            continue
        for b in budget:
            if b[0] <= t and b[2] > 0 and any(re.search(p, text) for p in FAULTS[b[1]]):
                b[2] -= 1
                if "Firewall command failed" in text and made(text):
                    missing.add(made(text))
                break
        else:
            named = set()
            for rx, kinds in NAMES:
                for m in rx.finditer(text):
                    named |= {(k, int(n)) for n in m.group(1).split() for k in kinds}
            if not named & missing:
                unexplained.append(text)
    return unexplained


def main():
    ap = argparse.ArgumentParser(description="soak the daemon on loopback")
    ap.add_argument("--bin", default=os.path.join(ROOT, "build"))
    ap.add_argument("--seconds", type=float, default=600)
    ap.add_argument("--sessions", type=int, default=1000)
    ap.add_argument("--inject-parallel", type=int, default=8)
    ap.add_argument("--connect-spread", type=float, default=0.005, help="seconds between session starts")
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--no-faults", dest="faults", action="store_false", help="no kernel refusals")
    ap.add_argument("--no-reloads", dest="reloads", action="store_false", help="no SIGHUP")
    ap.add_argument("--mod-share", type=float, default=0.12, help="share of a session's steps that are mod")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    # A socket per session on both sides, and the tools' pipes: more than the usual 1024.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = max(soft, min(hard, 65536))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    random.seed(seed)
    for tool in ("trelk", "trelk-sim", "trelk-ipfw"):
        if not os.access(os.path.join(args.bin, tool), os.X_OK):
            sys.exit(f"soak: {args.bin}/{tool} is not built (make build)")
    tmp = tempfile.mkdtemp(prefix="trelk-soak-")
    d = Daemon(args.bin, tmp, args.sessions)
    print(f"soak: {args.sessions} sessions for {args.seconds:.0f} s, port {d.port}, seed {seed}, in {tmp}",
          flush=True)
    soak = None
    failed = []
    try:
        d.start()
        pid = d.proc.pid
        soak = Soak(args, d)
        t0 = time.monotonic()
        asyncio.run(soak.run())
        elapsed = time.monotonic() - t0
        up = d.running() and soak.pong
    except Exception as e:  # the run itself broke: still report what is known
        print(f"soak: run aborted: {e!r}", flush=True)
        failed.append("run")
        up = d.running()
        elapsed = 0
    finally:
        alive_at_end = d.running()
        d.stop()
    if soak is None:
        print("soak: FAILED (the daemon did not start)")
        return 1

    s = soak.stats
    print(f"soak: ran {elapsed:.0f} s: " + ", ".join(f"{k} {v}" for k, v in s.items()))
    print(f"soak: {len(soak.clients)} client incarnations, {d.log.lines} log entries, {len(d.log.errs)} ERR")

    # Bytes.
    owed_up = sum(c.inj_up for c in soak.clients.values())
    owed_down = sum(c.inj_down for c in soak.clients.values())
    got_up = sum(c.got_up for c in soak.clients.values())
    got_down = sum(c.got_down for c in soak.clients.values())
    diffs = [c for c in soak.clients.values() if c.inj_up != c.got_up or c.inj_down != c.got_down]
    lost = sum(max(0, c.inj_up - c.got_up) + max(0, c.inj_down - c.got_down) for c in diffs)
    twice = sum(max(0, c.got_up - c.inj_up) + max(0, c.got_down - c.inj_down) for c in diffs)
    print(f"bytes: injected up {owed_up} down {owed_down}; handed over up {got_up} down {got_down}; "
          f"lost {lost}, counted twice {twice}, in {len(diffs)} clients")
    for c in sorted(diffs, key=lambda c: c.cid)[:40]:
        print(f"  client {c.cid} ({c.ip}, aggregation {c.aggregation}, {c.mods} mod): injected up {c.inj_up} down "
              f"{c.inj_down}, handed over up {c.got_up} down {c.got_down} "
              f"(difference {c.got_up - c.inj_up:+d} / {c.got_down - c.inj_down:+d})")
    if len(diffs) > 40:
        print(f"  ... and {len(diffs) - 40} more clients")
    if diffs:
        modded = [c for c in diffs if c.mods]
        print(f"bytes: of the {len(diffs)} clients, {len(modded)} went through mod "
              f"({sum(c.mods > 0 for c in soak.clients.values())} of all {len(soak.clients)} did), "
              f"{len(diffs) - len(modded)} did not")
    if diffs:
        failed.append("bytes")
    if soak.unknown_lines:
        print(f"bytes: {len(soak.unknown_lines)} info lines of no known client, e.g. {soak.unknown_lines[0]}")
        failed.append("bytes")
    not_deleted = [c.cid for c in soak.clients.values() if not c.deleted]
    if not_deleted:
        print(f"clients: {len(not_deleted)} not deleted at the end, e.g. {not_deleted[:5]}")

    # Shaping.
    print(f"shaping: {s['unshaped']} of {s['inject']} injections passed without the client's pipe or queue")
    for u in soak.unshaped[:10]:
        print("  " + u)
    if s["unshaped"]:
        failed.append("shaping")

    # The daemon.
    print(f"daemon: {'up' if up else 'DOWN'} (pid {pid}), answered ping: {getattr(soak, 'pong', False)}"
          + (f"; sanitizer: {d.log.sanitizer[0]}" if d.log.sanitizer else ""))
    if not up or not alive_at_end or d.log.sanitizer:
        failed.append("daemon")
    if getattr(soak, "session_errors", None):
        print(f"sessions: {len(soak.session_errors)} ended with an error, e.g. {soak.session_errors[0]}")
        failed.append("sessions")

    # Memory and descriptors.
    # Over a short run the threads' heaps are still filling: too soon to call anything growth.
    span = soak.samples[-1][0] - soak.samples[0][0] if len(soak.samples) > 1 else 0
    judged = span >= 120
    ok_rss, rss_text = flat(soak.samples, 1, 0.10, 8192)
    ok_fds, fds_text = flat(soak.samples, 2, 0.02, 16)
    verdict = (lambda ok: ("flat" if ok else "GROWING")) if judged else (
        lambda ok: f"not judged: {span:.0f} s of samples, 120 s needed")
    print(f"memory: VmRSS KiB {rss_text}: {verdict(ok_rss)}")
    print(f"descriptors: {fds_text}: {verdict(ok_fds)}")
    if judged and not ok_rss:
        failed.append("memory")
    if judged and not ok_fds:
        failed.append("descriptors")

    # The log.
    unexplained = explain_errs(d.log.events, soak.faults, soak.queue_refusals)
    print(f"log: {len(d.log.errs)} ERR entries, {len(soak.faults)} faults injected "
          f"({', '.join(sorted({f[1] for f in soak.faults})) or 'none'}), {len(unexplained)} unexplained")
    for u in unexplained[:20]:
        print("  " + u)
    if unexplained:
        failed.append("log")

    if args.keep:
        print(f"soak: kept {tmp}")
    else:
        shutil.rmtree(tmp, ignore_errors=True)
    if failed:
        print("soak: FAILED: " + ", ".join(dict.fromkeys(failed)))
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
