#!/usr/bin/env python3
"""Soak run: the real daemon under churn, traffic, reloads, kernel faults and restarts, with a ledger.

Starts trelk-sim serve in a process of its own (a simulated host at PATH that outlives every
daemon, as Linux's kernel does), then build/trelk in ttys mode on a temporary configuration (a
free loopback port, its own PID file, trelk_platform "sim:PATH", trelk_statedir in the
temporary directory, the metrics on a free loopback port, trelk_account_period 1 s, the log on
standard error, read here through a pipe). For --seconds it keeps --sessions front-end sessions
busy with add, del, mod, info and show over the control protocol, passes traffic for the
clients present with trelk-sim inject, sends SIGHUP now and then, makes the kernel refuse a call
now and then (trelk-sim fault refuse), and --restarts times (3 by default, spread over the run;
--restart-every SECONDS instead) ends the daemon while the sessions are busy and traffic flows:
two restarts in three by SIGKILL, the third by SIGTERM, between two accounting passes, at a
moment of one of three kinds (any moment with no info under way; the first line of an info's
reply read; its "#END#" read, before the next command could show its hand-over written). While
no daemon runs the sessions go on passing traffic for their clients, which the host's rules
shape and count; after up to --restart-down seconds the daemon is started again on the same
configuration, and the sessions connect again. Then it winds every session down and checks:

  - bytes injected per client equal bytes handed over by info, upload and download apart, but
    for what the handover window of each restart explains (below; every difference is listed
    per client; bytes lost must be 0, and none counted twice beyond the window);
  - no packet of a client present passed unshaped (the verdict of each injection names the
    client's pipe or queue), also while no daemon ran;
  - every restart restored the table as the replies had left it: each client whose add was
    answered "+OK" (and no del or mod since left in doubt) is there with its product, none
    whose del was answered "+OK" is, the count the log reports is the count "show" lists, and
    the log's and the metric's window bytes agree;
  - every daemon incarnation ended only when the driver ended it (SIGTERM with status 0), and the
    last one is still up and answers ping;
  - resident memory (VmRSS) and open descriptors (/proc/PID/fd) are flat in each incarnation:
    its last third of the samples against its first third, its first minute left out (the
    threads' heaps fill fast while every session connects and gets busy; at 1,000 sessions
    VmRSS rises by a fifth in that minute, slowly after), judged from 120 s of samples on (a
    shorter incarnation prints the figures only). So that one incarnation is judged over a
    stretch of the kind a run without restarts had, a run of 400 s or more keeps --restarts in
    its second half;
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
     injected only after its add was answered "+OK" (or, its reply lost to a restart, "show"
     found it) and before its del is sent, and never while its own mod is under way or in
     doubt. Every byte of such traffic is owed (injected-up / injected-down).
  3. Before del, the session stops the client's traffic and waits until the accounting pass
     has read the client's rules after the last injection: a canary client, added first into
     an empty table (slot 0, which every pass visits first), gets a packet, and its rule
     counter is polled until a pass (or a start's read of what the rules counted while no
     daemon ran) zeroes it; two such zeroings whose packets were sent after the client's last
     injection prove that one whole pass ran after it. Then it calls info, then del. A correct
     daemon has by then handed every byte over.
  4. Every info line that arrived whole, from any session, is added to the ledger per client
     (handed-up / handed-down), also from a reply that a restart cut off: info hands each
     total over once, whoever asks.
  5. At the end every session takes its client through step 3, the canary last.

A session whose connection drops finds out what its command did: an add, mod or del in flight
may or may not have taken effect (the daemon makes it durable before it answers), so the
session connects again and reads the truth with "show CLIENT PRODUCT"; a client that nothing
left in doubt must still be there.

The handover window. An info whose lines left the daemon but whose hand-over was not yet
written when the process ended hands its bytes over again after the restart: the start logs
the bytes ("N bytes of an unfinished info are handed over again") and exports them as
trelk_state_handover_window_bytes. Every info of the driver is followed by a ping, whose answer
proves the info's hand-over written (a session answers its commands in order). While a restart
is due the sessions and the collector start no info, and the restart waits until theirs are
answered; a restart that is to fall into an info sends its own, on a thread of its own, just
after a pass, and sends the signal as soon as the reply's first line or its "#END#" is read. So
a restart cuts at most one info, and per restart: with none under way the window is 0; an info
cut before "#END#" is unwritten for sure, so every line that reached the driver is counted
twice and the window holds at least those bytes (the rest never reached it and is handed over
once); an info whole but not confirmed by the ping has a window of either 0 (written in time)
or exactly its bytes (counted twice). The ledger adds what the window so explains to what is
owed, client by client, and says so.

The pass's window. A SIGKILL between a pass's read-and-zero of the kernel's counters and the
write of its totals loses what the pass read, as the daemon documents; so a restart waits until
a pass has written its totals (the canary's rule zeroed, then the answer to a command that takes
the table's lock) and sends its signal before the next pass can read (trelk_account_period
after the clock's last look that still found the canary's packet counted, at the earliest). Any
other loss a restart causes is the daemon's.

The mod's window is of the same kind: a mod reads and zeroes the old rules' counters, takes the
rules away and then writes the moved record; a SIGKILL in between loses what the old rules
counted since the last pass, as the daemon documents. So while a restart is due the sessions start
no mod, and the restart waits for those under way.

So, per client, handed-over must equal injected plus what a window explains. Less is a loss (a
mod that drops its old rules' bytes, a refused read that zeroes bytes never read, a del of a
client whose totals a pass added after the last info, an add answered "+OK" without rules, a
restart that forgets a rule's count ...); more is bytes counted twice (a refused zero, a window
the daemon did not report). Both are reported.

--restart-without-state starts every restarted daemon without trelk_statedir, so that it clears
the kernel and forgets the table and its totals: a check of the checks, which must then fail
with bytes lost and clients missing.

    python3 bench/soak/soak.py [--bin build] [--seconds 600] [--sessions 1000] [--restarts 3]
                               [--restart-every SECONDS] [--restart-down 3] [--no-restarts]
                               [--restart-without-state]
    make soak SOAK_SECONDS=30 SOAK_SESSIONS=100 SOAK_RESTARTS=3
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
import urllib.request

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))

# The pass's readout (registry/firewall.cpp) as the log names it when the kernel refused it.
PASS_READ_REFUSED = r"Firewall command failed \(status \d+\): read and zero the counters of rules "

# Kernel calls the driver makes the kernel refuse, and what the log may then say: the
# interpreter's complaint names the option, the firewall plan names the line it ran.
FAULTS = {
    "IP_FW_ADD": [r"IP_FW_ADD", r"Firewall command failed \(status \d+\): ipfw -q add "],
    # A refusal planted for IP_FW_DEL, IP_FW_ZERO or IP_FW_GET also refuses the kernel's read-and-zero
    # (IP_FW_GET_ZERO_RANGE) that the pass and a tariff change's removal of the old rules (logged as
    # "ipfw delete N N+1") use, so that "refuse the read" or "the zero" keeps its meaning.
    "IP_FW_DEL": [r"IP_FW_DEL", r"IP_FW_GET_ZERO_RANGE", r"Firewall command failed \(status \d+\): ipfw delete ",
                  PASS_READ_REFUSED],
    "IP_FW_ZERO": [r"IP_FW_ZERO", r"IP_FW_GET_ZERO_RANGE", r"Firewall command failed \(status \d+\): ipfw (-q )?zero ",
                   r"Firewall command failed \(status \d+\): ipfw delete ", PASS_READ_REFUSED],
    "IP_FW_GET": [r"IP_FW_GET", r"ipfw (-q )?show", r"Firewall command failed \(status \d+\): ipfw delete ",
                  PASS_READ_REFUSED],
    "IP_DUMMYNET_CONFIGURE": [r"IP_DUMMYNET_CONFIGURE",
                              r"Firewall command failed \(status \d+\): ipfw -q (pipe|queue) \d+ config "],
    "IP_DUMMYNET_DEL": [r"IP_DUMMYNET_DEL",
                        r"Firewall command failed \(status \d+\): ipfw (-q )?(pipe|queue) delete "],
}
ERR_PER_REFUSAL = 3  # entries one refused call may cause: complaint, failed line, a consequence

CANARY_ID = 1
CANARY_IP = "10.9.0.1"
OUTSIDE = "192.0.2.1"

# The start's own report of what it restored (daemon/trelk.cpp, restore_state).
RESTORED = re.compile(r"Restored (\d+) clients from the state \((.*?); (-?\d+) kernel changes\); (\d+) bytes of an "
                      r"unfinished info are handed over again\.")

# Seconds after a start whose samples of memory and descriptors are left out, and the length of
# a run from which its restarts keep to its second half.
WARM_UP = 60
LONG_RUN = 400

# A restart's kinds of moment: any moment with no info under way; the first line of the reply of
# an info read; the reply whole ("#END#" read), its hand-over not yet confirmed.
MOMENTS = ("any", "in-info", "after-info")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Dropped(Exception):
    """The connection to the daemon went away under a command (the daemon ended)."""


class Aborted(Exception):
    """The run cannot go on (the daemon ended by itself, or did not start again)."""


class Log:
    """One daemon incarnation's standard error, read on a thread. ERR entries and the firewall
    lines are kept in order with their time (and written to log-N.txt beside the configuration),
    and so are the WRN entries and the start's report of what it restored; the rest, mostly
    lock entries, are only counted."""

    def __init__(self, stream, path):
        self.events = []  # (monotonic time, "ERR" or "FW", text after the tag)
        self.errs = []
        self.warnings = []
        self.restored = []  # the INF entries "Restored N clients from the state ..."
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
            elif line.startswith("[WRN] "):
                self.warnings.append(line[6:])
                self._out.write(line + "\n")
            elif line.startswith("[INF] Restored "):
                self.restored.append(line[6:])
                self._out.write(line + "\n")
            elif "Sanitizer" in line or "runtime error" in line:
                self.sanitizer.append(line)
                self._out.write(line + "\n")
        self._out.close()

    def join(self, timeout):
        self._t.join(timeout)


class Host:
    """The simulated host, served by trelk-sim in a process of its own: its rules, pipes and
    counters outlive every daemon, as a kernel does."""

    def __init__(self, bindir, tmp):
        self.bin = os.path.join(bindir, "trelk-sim")
        self.sock = os.path.join(tmp, "host.sock")
        self.errpath = os.path.join(tmp, "host-stderr.txt")
        self.proc = None

    def answers(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            try:
                s.connect(self.sock)
                return True
            except OSError:
                return False

    def start(self):
        with open(self.errpath, "w") as err:
            self.proc = subprocess.Popen([self.bin, "serve", "--socket", self.sock], stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"trelk-sim serve ended at start with status {self.proc.returncode}")
            if self.answers():
                return
            time.sleep(0.05)
        raise RuntimeError("trelk-sim serve did not answer on its socket")

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Daemon:
    def __init__(self, bindir, tmp, sessions, sock):
        self.bindir = bindir
        self.tmp = tmp
        self.port = free_port()
        self.metrics_port = free_port()
        self.sock = sock
        self.conf = os.path.join(tmp, "trelk.conf")
        self.statedir = os.path.join(tmp, "state")
        os.mkdir(self.statedir, 0o700)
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
            "trelk_platform": "sim:" + sock,
            "trelk_fwscript": script,
            "trelk_account_period": "1",
            "trelk_logstderr": "yes",
            "trelk_statedir": self.statedir,
            "trelk_metrics": f"127.0.0.1:{self.metrics_port}",
        }
        self.proc = None
        self.log = None
        self.logs = []  # one per incarnation, in order
        self.pids = []
        self.warm = None  # when the samples of the running incarnation begin to count

    def write_conf(self):
        with open(self.conf, "w") as f:
            for k, v in self.settings.items():
                f.write(f'{k} = "{v}"\n')

    def start(self):
        self.write_conf()
        self.proc = subprocess.Popen([os.path.join(self.bindir, "trelk"), "-f", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, start_new_session=True)
        self.pids.append(self.proc.pid)
        self.log = Log(self.proc.stderr, os.path.join(self.tmp, f"log-{len(self.logs) + 1}.txt"))
        self.logs.append(self.log)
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

    def metrics(self):
        """The unlabelled samples of the metrics endpoint, by name."""
        out = {}
        with urllib.request.urlopen(f"http://127.0.0.1:{self.metrics_port}/metrics", timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith("#") or "{" in line:
                    continue
                name, _, value = line.partition(" ")
                try:
                    out[name] = float(value)
                except ValueError:
                    pass
        return out

    def reload(self):
        self.write_conf()
        if self.running():
            os.kill(self.proc.pid, signal.SIGHUP)

    def wait_end(self, timeout):
        """The exit status (negative: the signal), or None when it is still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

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
                 "deleted", "mods", "pending", "present", "vanished", "retiring", "last_traffic",
                 "window_up", "window_down", "doubts")

    def __init__(self, cid, ip, product, aggregation):
        self.cid, self.ip, self.product, self.aggregation = cid, ip, product, aggregation
        self.inj_up = self.inj_down = self.got_up = self.got_down = 0
        self.window_up = self.window_down = 0  # counted twice, as a restart's window explains
        self.deleted = False  # the session is done with it
        self.present = False  # in the daemon's table, as the replies say
        self.pending = None  # "add", "mod" or "del" while one is under way (or in doubt)
        self.vanished = False  # not found again after a restart, though nothing was in doubt
        self.retiring = False  # its traffic has stopped for good
        self.mods = 0
        self.last_traffic = 0.0
        self.doubts = []  # (restart, command) for each restart that left a command of it in doubt


class InfoRead:
    """What one info brought, line by line: the lines a restart cut off are in the ledger too."""

    def __init__(self, who):
        self.who = who
        self.started = time.monotonic()
        self.status = None  # the reply's first line, once read
        self.lines = {}  # cid -> [up, down] of the whole lines read
        self.whole = False  # "#END#" read
        self.confirmed = False  # the next command's answer came: the hand-over was written

    def bytes(self):
        return sum(u + d for u, d in self.lines.values())


class Session:
    def __init__(self, conn):
        self.conn = conn


class Soak:
    def __init__(self, args, daemon, host):
        self.args = args
        self.d = daemon
        self.host = host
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
                                     "inject", "inject_fail", "unshaped", "reconnect", "reload", "fault",
                                     "restart", "inject_down", "rejoin", "unsure_add", "unsure_mod", "unsure_del")}
        self.unshaped = []
        self.bytes_down = 0  # injected while no daemon ran
        self.faults = []  # (monotonic time, option, count)
        self.queue_refusals = 0  # adds refused for want of a queue group, each with its ERR entry
        self.queue_refusals_maybe = 0  # adds of a shared queue whose reply a restart took, not in the table
        self.samples = []  # (incarnation, monotonic time, rss KiB, fds)
        self.zeroings = []  # monotonic times at which canary packets were sent that a pass then zeroed
        self.pass_floor = None  # the last zeroing came after this time
        self.clock_event = asyncio.Event()
        self.info_event = asyncio.Event()
        self.infos_done = []
        self.sessions_done = False
        self.clock_done = False
        self.canary_rule = None
        # Restarts.
        self.up = asyncio.Event()  # a daemon answers, and sessions may connect
        self.up.set()
        self.restart_pending = False  # the sessions hold their infos
        self.daemon_down = False  # between the signal and the next start's answer
        self.mods_under_way = 0  # a restart waits until none is (the mod's window, below)
        self.infos_under_way = 0  # of the sessions and the collector: a restart waits until none is
        self.kills = []  # one dict per restart
        self.orphan_cuts = []  # infos cut with no restart to blame
        self.failures = []  # (check, text)
        self.aborted = None

    def fail(self, check, text):
        self.failures.append((check, text))
        print(f"soak: {check}: {text}", flush=True)

    def abort(self, check, text):
        self.fail(check, text)
        self.aborted = text

    # -- protocol ------------------------------------------------------------------------------

    async def connect(self):
        for attempt in range(100):
            while not self.up.is_set():
                if self.aborted:
                    raise Aborted(self.aborted)
                await self.up.wait()
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.d.port)
                # The incarnation it reaches, for the restart that may cut it.
                return reader, writer, len(self.d.logs)
            except OSError:
                await asyncio.sleep(0.05 * (attempt + 1))
        raise RuntimeError("cannot connect to the daemon")

    @staticmethod
    async def command(conn, line, on_line=None):
        """The reply's lines; Dropped when the connection went away first (a line not ended by
        a line feed is no line)."""
        reader, writer = conn[0], conn[1]
        lines = []
        try:
            writer.write(line.encode() + b"\n")
            await writer.drain()
            while True:
                raw = await asyncio.wait_for(reader.readline(), 120)
                if not raw.endswith(b"\n"):
                    raise Dropped(line)
                l = raw.decode("utf-8", "replace").rstrip("\n")
                lines.append(l)
                if on_line:
                    on_line(l)
                if l == "#END#":
                    return lines
        except ConnectionError as e:
            raise Dropped(line) from e

    def take_line(self, l, rd):
        f = l.split("|")
        if len(f) < 11:
            return
        try:
            cid, up, down = int(f[0]), int(f[9]), int(f[10])
        except ValueError:
            self.unknown_lines.append(l)
            return
        c = self.clients.get(cid)
        if c is None:
            self.unknown_lines.append(l)
            return
        c.got_up += up
        c.got_down += down
        got = rd.lines.setdefault(cid, [0, 0])
        got[0] += up
        got[1] += down

    def info_line(self, l, rd):
        if rd.status is None:
            rd.status = l
        elif rd.whole:
            if l == "pong":
                rd.confirmed = True
        elif l == "#END#":
            rd.whole = True
        elif rd.status == "+OK":
            self.take_line(l, rd)

    async def read_info(self, conn, rd):
        """An info, each whole line into the ledger as it arrives, then a ping: the session
        thread answers it only after the info's hand-over was written."""
        self.infos_under_way += 1
        try:
            await self.command(conn, "info", lambda l: self.info_line(l, rd))
            self.stats["info"] += 1
            await self.command(conn, "ping", lambda l: self.info_line(l, rd))
        finally:
            self.infos_under_way -= 1

    def note_cut(self, rd, conn):
        """An info whose hand-over the end of the daemon it was sent to may have left unwritten."""
        if rd.confirmed:
            return
        for k in self.kills:
            if k["incarnation"] == conn[2]:
                # Sent once the process was gone (a session that had not yet seen its connection
                # drop): no daemon read it.
                if rd.started < k.get("ended", float("inf")):
                    k["cuts"].append(rd)
                return
        self.orphan_cuts.append(rd)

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
        down = self.daemon_down
        rc, out, err = await self.run_tool(self.sim, "--socket", self.host.sock, "inject", "--src", src, "--dst",
                                           dst, "--bytes", str(size), "--count", str(count))
        c.last_traffic = time.monotonic()
        if rc != 0:
            self.stats["inject_fail"] += 1
            return
        self.stats["inject"] += 1
        if down or self.daemon_down:
            self.stats["inject_down"] += 1
            self.bytes_down += size * count
        # The simulated host has counted the bytes: they are owed to the client.
        if upload:
            c.inj_up += size * count
        else:
            c.inj_down += size * count
        if not (out.startswith("pipe ") or out.startswith("queue ")):
            self.stats["unshaped"] += 1
            if len(self.unshaped) < 20:
                self.unshaped.append(f"client {c.cid} {src} -> {dst}: {out}"
                                     + (" (no daemon running)" if down else ""))

    async def traffic(self, c):
        await self.inject(c, random.random() < 0.5, random.randint(40, 1500), random.randint(1, 20))

    # -- the pass clock --------------------------------------------------------------------------

    async def find_canary_rule(self):
        # The first add into an empty table gets firewall id 0: its upload rule is the first.
        rule = int(self.d.settings.get("trelk_firstrule", "100"))
        rc, out, _ = await self.run_tool(self.ipfw, "--platform", "sim:" + self.host.sock, "--counter", str(rule),
                                         limit=False)
        if rc != 0 or not out.isdigit():
            raise RuntimeError(f"the canary's rule {rule} is not in the kernel ({out})")
        return rule

    async def pass_clock(self, canary):
        while not self.stopping or not self.clock_done:
            sent = time.monotonic()
            await self.inject(canary, True, 40, 1)
            # Until a pass, or a start's read of what the rules counted meanwhile, zeroes it; the
            # run's watchdog says when none comes.
            floor = sent
            while True:
                asked = time.monotonic()
                rc, out, _ = await self.run_tool(self.ipfw, "--platform", "sim:" + self.host.sock, "--counter",
                                                 str(self.canary_rule), limit=False)
                if rc == 0 and out == "0":
                    break
                floor = asked  # the read that zeroes came after this one
                await asyncio.sleep(0.1)
            self.zeroings.append(sent)
            self.pass_floor = floor
            self.clock_event.set()
            self.clock_event = asyncio.Event()
            if self.stopping and self.sessions_done:
                self.clock_done = True

    async def collector(self):
        """One info after another on a connection of its own, for the sessions that retire (none
        while a restart is due)."""
        conn = await self.connect()
        while not self.sessions_done:
            if self.restart_pending:
                await asyncio.sleep(0.1)
                continue
            rd = InfoRead("collector")
            try:
                await self.read_info(conn, rd)
            except Dropped:
                self.note_cut(rd, conn)
                conn[1].close()
                conn = await self.connect()
                continue
            self.infos_done.append(rd.started)
            event, self.info_event = self.info_event, asyncio.Event()
            event.set()
            await asyncio.sleep(0.3)
        conn[1].close()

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

    def forget(self, c):
        c.deleted = True
        c.present = False
        self.free_ips.insert(0, c.ip)

    async def rejoin(self, s, c, certain):
        """After a dropped connection: waits for the daemon, passing the client's traffic on
        meanwhile if nothing about it is in doubt, connects again and, for such a client, checks
        that the daemon still has it (show, as a careful front end compares)."""
        s.conn[1].close()
        self.stats["rejoin"] += 1
        while not self.up.is_set():
            if self.aborted:
                raise Aborted(self.aborted)
            if certain and c is not None and c.present and not c.retiring and random.random() < 0.6:
                await self.traffic(c)
            try:
                await asyncio.wait_for(self.up.wait(), random.uniform(0.3, 2.0))
            except asyncio.TimeoutError:
                pass
        s.conn = await self.connect()
        if certain and c is not None and c.present and await self.lookup(s, c, c.product) is None:
            c.vanished = True
            c.present = False

    async def call(self, s, c, line, certain):
        """A command of the session; None when the connection dropped under it (the session is
        connected again when this returns)."""
        try:
            return await self.command(s.conn, line)
        except Dropped:
            await self.rejoin(s, c, certain)
            return None

    async def lookup(self, s, c, product):
        """The daemon's line of client c under product (show CLIENT PRODUCT), or None."""
        while True:
            try:
                r = await self.command(s.conn, f"show {c.cid} {product}")
            except Dropped:
                await self.rejoin(s, c, certain=False)
                continue
            return r[1] if r[0] == "+OK" and len(r) == 3 else None

    async def add(self, s, c):
        up, down = self.bandwidth(c)
        c.pending = "add"
        r = await self.call(s, c, f"add {c.cid} u{c.cid} {c.ip} {c.product} {c.aggregation} {up} {down} 0 1 0 0 0",
                            certain=False)
        if r is None:
            # Carried out before the daemon ended, or not: the table knows.
            self.stats["unsure_add"] += 1
            ok = await self.lookup(s, c, c.product) is not None
            if not ok and c.aggregation >= 2:
                self.queue_refusals_maybe += 1
        else:
            ok = r[0] == "+OK"
            if not ok:
                self.stats["add_err"] += 1
                if c.aggregation >= 2:
                    self.queue_refusals += 1
        c.pending = None
        if not ok:
            self.forget(c)
            return False
        self.stats["add"] += 1
        c.present = True
        c.last_traffic = time.monotonic()
        return True

    async def mod(self, s, c):
        self.mods_under_way += 1
        try:
            await self.mod_once(s, c)
        finally:
            self.mods_under_way -= 1

    async def mod_once(self, s, c):
        newprod = random.randint(1, 5)
        agg = random.choice((1, 1, 2, 3))
        up, down = self.bandwidth(Client(c.cid, c.ip, newprod, agg))
        c.pending = "mod"
        r = await self.call(s, c, f"mod {c.cid} {c.product} {newprod} {agg} {up} {down}", certain=False)
        if r is None:
            self.stats["unsure_mod"] += 1
            new = await self.lookup(s, c, newprod)
            old = await self.lookup(s, c, c.product) if newprod != c.product else new
            if new is None and old is None:
                c.vanished = True
                c.present = False
                applied = False
            elif newprod != c.product:
                applied = new is not None
            else:
                applied = new.split("|")[5:7] == [str(up), str(down)]
        else:
            applied = r[0] == "+OK"
            if not applied:
                self.stats["mod_err"] += 1
        c.pending = None
        if applied:
            self.stats["mod"] += 1
            c.product, c.aggregation = newprod, agg
            c.mods += 1

    async def session_info(self, s, c):
        rd = InfoRead("session")
        try:
            await self.read_info(s.conn, rd)
        except Dropped:
            self.note_cut(rd, s.conn)
            await self.rejoin(s, c, certain=True)

    async def retire(self, s, c):
        c.retiring = True
        for _ in range(5):
            await self.settled(c.last_traffic)
            await self.collected(time.monotonic())
            c.pending = "del"
            r = await self.call(s, c, f"del {c.cid} {c.product}", certain=False)
            if r is None:
                self.stats["unsure_del"] += 1
                gone = await self.lookup(s, c, c.product) is None
            else:
                gone = r[0] == "+OK"
            c.pending = None
            if gone:
                self.stats["del"] += 1
                self.forget(c)
                return
            # Refused (a kernel refusal leaves the client with its rules), or lost with the
            # daemon that ended: a careful front end tries again.
            if r is not None:
                self.stats["del_err"] += 1
            await asyncio.sleep(0.5)

    async def session(self, n):
        await asyncio.sleep(n * self.args.connect_spread)
        s = Session(await self.connect())
        try:
            while not self.stopping:
                c = self.new_client()
                if not await self.add(s, c):
                    await asyncio.sleep(random.uniform(0.5, 2))
                    continue
                for _ in range(random.randint(2, 8)):
                    if self.stopping or c.vanished:
                        break
                    await asyncio.sleep(random.uniform(0.3, 2.0))
                    roll = random.random()
                    if roll < 0.6:
                        await self.traffic(c)
                    elif roll < 0.6 + self.args.mod_share and not self.restart_pending:
                        await self.mod(s, c)
                    elif roll < 0.65 + self.args.mod_share and not self.restart_pending:
                        await self.session_info(s, c)
                    else:
                        await self.call(s, c, f"show {c.cid} {c.product}", certain=True)
                        self.stats["show"] += 1
                if c.vanished:
                    self.forget(c)
                    continue
                await self.retire(s, c)
                if random.random() < 0.03:
                    # A front end that leaves and comes back: a session thread ends, another starts.
                    if await self.call(s, None, "quit", certain=False) is not None:
                        s.conn[1].close()
                        s.conn = await self.connect()
                    self.stats["reconnect"] += 1
        finally:
            s.conn[1].close()

    # -- restarts --------------------------------------------------------------------------------

    def restart_plan(self, start):
        a = self.args
        if a.restart_every:
            times, t = [], start + a.restart_every
            while t < start + a.seconds - min(10.0, a.restart_every / 2):
                times.append(t + random.uniform(-0.2, 0.2) * a.restart_every)
                t += a.restart_every
        elif a.seconds >= LONG_RUN and a.restarts:
            # The first half to the first incarnation, whose memory is then judged; the restarts
            # in the second.
            gap = a.seconds / 2 / a.restarts
            times = [start + a.seconds / 2 + gap * k + random.uniform(0, 0.2) * gap for k in range(a.restarts)]
        else:
            gap = a.seconds / (a.restarts + 1)
            times = [start + gap * (k + 1) + random.uniform(-0.2, 0.2) * gap for k in range(a.restarts)]
        # SIGKILL falls into the reply of an info, SIGTERM at any kind of moment, SIGKILL at
        # any moment or just after an info's reply: over and over, each drawn afresh.
        def kind(k):
            if k % 3 == 0:
                return signal.SIGKILL, "in-info"
            if k % 3 == 1:
                return signal.SIGTERM, random.choice(MOMENTS)
            return signal.SIGKILL, random.choice(("any", "after-info"))
        return [(t,) + kind(k) for k, t in enumerate(times)]

    def snapshot(self):
        """What the replies say the table holds, client by client: ("present", product), "gone",
        or "unsure" (an add, mod or del under way)."""
        out = {}
        for c in self.clients.values():
            if c.pending:
                out[c.cid] = "unsure"
            elif c.present:
                out[c.cid] = ("present", c.product)
            else:
                out[c.cid] = "gone"
        return out

    def info_and_end(self, pid, sig, moment):
        """On a thread of its own, to be quick about it: an info on a connection of its own, and
        the signal to the daemon as soon as the reply's first line ("in-info") or its "#END#"
        ("after-info") has come; then a ping after a whole reply, and whatever else comes until
        the connection closes. The time of the info, the time of the signal (None when none was
        sent), and the bytes read."""
        with socket.create_connection(("127.0.0.1", self.d.port), timeout=30) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            started = time.monotonic()
            s.sendall(b"info\n")
            buf, fired = b"", None
            while True:
                try:
                    data = s.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                buf += data
                if fired is None and (b"\n" in buf if moment == "in-info" else
                                      buf.startswith(b"+OK\n#END#\n") or b"\n#END#\n" in buf):
                    os.kill(pid, sig)
                    fired = time.monotonic()
                    if moment == "after-info":
                        try:
                            s.sendall(b"ping\n")
                        except OSError:
                            pass
        return started, fired, buf

    async def between_passes(self):
        """Waits until a pass has written its totals, and returns how many seconds remain before
        the next one can read the kernel (None when no such moment came within 30 s). A SIGKILL
        between a pass's read-and-zero and the write of its totals loses what it read (the
        daemon documents that window): the signal goes between passes. A pass reads and zeroes
        under the table's lock and writes its totals before it lets go, so an answer to a
        command that takes the lock after the zeroing was seen proves the totals written; and the
        next pass reads trelk_account_period (1 s) after that one at the earliest, and that one
        came after the clock's last look that still found the canary's packet counted."""
        period = float(self.d.settings["trelk_account_period"])
        deadline = time.monotonic() + 30
        conn = await asyncio.open_connection("127.0.0.1", self.d.port)
        try:
            while time.monotonic() < deadline:
                event = self.clock_event
                try:
                    await asyncio.wait_for(event.wait(), max(0.1, deadline - time.monotonic()))
                except asyncio.TimeoutError:
                    return None
                floor = self.pass_floor
                if floor is None:
                    continue
                await self.command(conn, "sh curclients")
                room = floor + period - time.monotonic() - 0.2
                if room >= 0.1:
                    return room
            return None
        finally:
            conn[1].close()

    def fire(self, kill):
        kill["time"] = time.monotonic()
        self.kills.append(kill)
        self.up.clear()
        self.daemon_down = True
        os.kill(self.d.proc.pid, kill["signal"])

    async def restarter(self, start):
        for at, sig, moment in self.restart_plan(start):
            while time.monotonic() < at and not self.stopping:
                await asyncio.sleep(0.2)
            if self.stopping or self.aborted:
                return
            await self.restart(sig, moment)

    async def restart(self, sig, moment):
        self.restart_pending = True
        asked = time.monotonic()
        while self.infos_under_way or self.mods_under_way:
            if time.monotonic() - asked > 30:
                self.fail("restart", f"{self.infos_under_way} infos and {self.mods_under_way} mods still under way "
                                     "after 30 s")
                break
            await asyncio.sleep(0.01)
        if not self.d.running():
            self.abort("daemon", f"incarnation {len(self.d.logs)} ended by itself")
            return
        kill = {"n": len(self.kills) + 1, "signal": sig, "moment": moment, "cuts": [], "pid": self.d.proc.pid,
                "incarnation": len(self.d.logs)}
        room = await self.between_passes()
        if room is None:
            self.fail("restart", f"restart {kill['n']}: no room between two passes in 30 s; the signal goes at "
                                 "any moment")
            room = 0.5
        if moment == "any":
            # With no info under way: the window must stay empty.
            await asyncio.sleep(random.uniform(0, room))
            self.fire(kill)
        else:
            # The one info under way, just after a pass: it has totals to hand over.
            self.kills.append(kill)
            self.up.clear()
            started, fired, buf = await asyncio.to_thread(self.info_and_end, kill["pid"], sig, moment)
            self.daemon_down = True
            kill["time"] = fired if fired is not None else time.monotonic()
            rd = InfoRead("driver")
            rd.started = started
            for raw in buf.split(b"\n")[:-1]:  # the last piece ends in no line feed
                self.info_line(raw.decode("utf-8", "replace"), rd)
            self.stats["info"] += rd.whole
            if fired is None:
                self.fail("daemon", f"incarnation {kill['incarnation']} closed the driver's info before "
                                    f"its {'first line' if moment == 'in-info' else 'end'} came")
                os.kill(kill["pid"], sig)
            kill["info"] = rd
            if not rd.confirmed:
                kill["cuts"].append(rd)
        status = await asyncio.to_thread(self.d.wait_end, 10)
        if status is None:
            self.fail("daemon", f"incarnation {kill['incarnation']} did not end within 10 s of "
                                f"{signal.Signals(sig).name}")
            self.d.proc.kill()
            status = await asyncio.to_thread(self.d.wait_end, 10)
        kill["status"] = status
        kill["ended"] = time.monotonic()
        # Once the process is gone no reply can come any more, and what the replies said is what
        # the state must hold (a daemon that got SIGTERM went on answering until it stopped).
        kill["snapshot"] = self.snapshot()
        kill["clients"] = sum(1 for v in kill["snapshot"].values() if v != "gone")
        for c in self.clients.values():
            if c.pending:
                c.doubts.append((kill["n"], c.pending))
        if sig == signal.SIGTERM and status != 0:
            self.fail("daemon", f"incarnation {kill['incarnation']} ended with status {status} on SIGTERM")
        await asyncio.to_thread(self.d.log.join, 5)
        # The kernel shapes and counts alone meanwhile; the sessions' traffic goes on.
        await asyncio.sleep(random.uniform(0.5, max(0.5, self.args.restart_down)))
        # A refusal planted for the daemon that ended is not for the start.
        await self.run_tool(self.sim, "--socket", self.host.sock, "fault", "clear", limit=False)
        if self.args.restart_without_state:
            self.d.settings.pop("trelk_statedir", None)
        try:
            await asyncio.to_thread(self.d.start)
        except Exception as e:
            self.abort("daemon", f"the start after restart {kill['n']} failed: {e}")
            return
        self.d.warm = time.monotonic() + WARM_UP
        await self.check_restored(kill)
        self.daemon_down = False
        self.restart_pending = False
        self.up.set()
        kill["down"] = time.monotonic() - kill["time"]
        self.stats["restart"] += 1
        print(f"soak: restart {kill['n']}: {signal.Signals(sig).name} at {kill['time'] - self.t0:.0f} s "
              f"({kill['moment']}), up again after {kill['down']:.1f} s: {kill.get('report', 'no restore report')}",
              flush=True)

    async def check_restored(self, kill):
        """The start's report against the table it answers with, and that table against what
        the replies before the signal said."""
        n = kill["n"]
        log = self.d.log
        for _ in range(50):  # the log is read on a thread of its own
            if log.restored:
                break
            await asyncio.sleep(0.1)
        m = RESTORED.search(log.restored[0]) if log.restored else None
        if m:
            kill["restored"], kill["how"], kill["changes"], kill["window"] = (int(m.group(1)), m.group(2),
                                                                             int(m.group(3)), int(m.group(4)))
            kill["report"] = log.restored[0]
        else:
            kill["restored"] = kill["window"] = None
            if not self.args.restart_without_state:
                self.fail("state", f"restart {n}: no report of the restore in the log")
        try:
            metrics = await asyncio.to_thread(self.d.metrics)
            kill["window_metric"] = metrics.get("trelk_state_handover_window_bytes")
            kill["restored_metric"] = metrics.get("trelk_state_clients_restored")
        except OSError as e:
            kill["window_metric"] = kill["restored_metric"] = None
            self.fail("state", f"restart {n}: the metrics endpoint did not answer: {e}")
        if kill["window"] is not None and kill["window_metric"] != kill["window"]:
            self.fail("state", f"restart {n}: the log says {kill['window']} bytes in the handover window, "
                               f"the metric {kill['window_metric']}")
        conn = await asyncio.open_connection("127.0.0.1", self.d.port)
        try:
            r = await self.command(conn, "show")
            shown = {}
            for l in r[1:-1]:
                f = l.split("|")
                if len(f) == 15 and f[0].isdigit() and f[4].isdigit():
                    shown[int(f[0])] = int(f[4])
            snap = kill["snapshot"]
            lost = [cid for cid, v in snap.items() if v not in ("gone", "unsure") and cid not in shown]
            moved = [cid for cid, v in snap.items() if v not in ("gone", "unsure") and cid in shown
                     and shown[cid] != v[1]]
            back = [cid for cid, v in snap.items() if v == "gone" and cid in shown]
            # Clients the sessions made up after the snapshot: their add was under way.
            strange = [cid for cid in shown if cid not in snap and cid not in self.clients]
            kill["unsure"] = sum(1 for v in snap.values() if v == "unsure")
            kill["shown"] = len(shown)
            for what, cids in (("missing though its add was answered +OK", lost),
                               ("under another product than the last +OK left", moved),
                               ("back though its del was answered +OK (or its add -ERR)", back),
                               ("of no client the driver added", strange)):
                if cids:
                    self.fail("state", f"restart {n}: {len(cids)} clients {what}, e.g. {sorted(cids)[:5]}")
            if kill["restored"] is not None and kill["restored"] != len(shown):
                self.fail("state", f"restart {n}: the log says {kill['restored']} clients restored, show lists "
                                   f"{len(shown)}")
            if CANARY_ID not in shown:
                # Only a start that forgot the table gets here (the check above has said so): the
                # canary is added again, first, into the empty table, so the clock can go on.
                r = await self.command(conn, f"add {CANARY_ID} canary {CANARY_IP} 1 1 10000 10000 0 1 0 0 0")
                if r[0] != "+OK":
                    self.abort("state", f"restart {n}: the canary could not be added again")
        finally:
            conn[1].close()
        try:
            rule = await self.find_canary_rule()
            if rule != self.canary_rule:
                self.fail("state", f"restart {n}: the canary's rule moved from {self.canary_rule} to {rule}")
                self.canary_rule = rule
        except RuntimeError as e:
            self.abort("state", f"restart {n}: {e}")

    # -- disturbances and samples ----------------------------------------------------------------

    async def disturb(self):
        next_reload = time.monotonic() + random.uniform(5, 15)
        next_fault = time.monotonic() + random.uniform(3, 10)
        while not self.stopping:
            await asyncio.sleep(0.5)
            if self.restart_pending or not self.up.is_set():
                continue
            now = time.monotonic()
            if now >= next_reload and self.args.reloads:
                self.d.reload()
                self.stats["reload"] += 1
                next_reload = now + random.uniform(10, 30)
            if now >= next_fault and self.args.faults:
                opt = random.choice(list(FAULTS))
                asked = time.monotonic()
                rc, _, err = await self.run_tool(self.sim, "--socket", self.host.sock, "fault", "refuse", opt, "1",
                                                 limit=False)
                if rc == 0:
                    self.faults.append((asked, opt, 1))
                    self.stats["fault"] += 1
                next_fault = now + random.uniform(8, 20)

    async def sampler(self):
        while not self.stopping:
            if self.up.is_set() and self.d.warm is not None and time.monotonic() >= self.d.warm:
                s = self.d.sample()
                if s:
                    self.samples.append((len(self.d.logs), time.monotonic(), s[0], s[1]))
            await asyncio.sleep(1)

    async def run(self):
        conn = await self.connect()
        canary = Client(CANARY_ID, CANARY_IP, 1, 1)
        self.clients[CANARY_ID] = canary
        r = await self.command(conn, f"add {CANARY_ID} canary {CANARY_IP} 1 1 10000 10000 0 1 0 0 0")
        if r[0] != "+OK":
            raise RuntimeError("the canary client was refused: " + " ".join(r))
        canary.present = True
        conn[1].close()
        self.canary_rule = await self.find_canary_rule()
        start = self.t0 = time.monotonic()
        clock = asyncio.ensure_future(self.pass_clock(canary))
        collector = asyncio.ensure_future(self.collector())
        # Memory and descriptors are compared once every session is connected and busy, and the
        # heaps have filled.
        self.d.warm = start + self.args.sessions * self.args.connect_spread + WARM_UP
        sessions = [asyncio.ensure_future(self.session(n)) for n in range(self.args.sessions)]
        side = [asyncio.ensure_future(self.disturb()), asyncio.ensure_future(self.sampler()),
                asyncio.ensure_future(self.restarter(start))]
        last_report = start
        while time.monotonic() - start < self.args.seconds or self.restart_pending:
            await asyncio.sleep(1)
            if any(t.done() and t.exception() for t in sessions):
                break
            if not self.restart_pending and not self.d.running():
                self.abort("daemon", f"incarnation {len(self.d.logs)} ended by itself "
                                     f"(status {self.d.proc.returncode})")
            if self.up.is_set() and time.monotonic() - (self.zeroings[-1] if self.zeroings else start) > 120:
                self.abort("clock", "no accounting pass zeroed the canary's rule for 120 s")
            if self.aborted:
                break
            if time.monotonic() - last_report >= 30:
                last_report = time.monotonic()
                present = sum(1 for c in self.clients.values() if c.present)
                print(f"soak: {int(last_report - start)} s, {present} clients present, "
                      + ", ".join(f"{k} {v}" for k, v in self.stats.items()), flush=True)
        self.stopping = True
        if self.aborted:
            for t in sessions + side + [clock, collector]:
                t.cancel()
            results = await asyncio.gather(*sessions, *side, clock, collector, return_exceptions=True)
            self.session_errors = [repr(e) for e in results
                                   if isinstance(e, BaseException) and not isinstance(e, asyncio.CancelledError)]
            self.pong = False
            return
        await asyncio.gather(*side, return_exceptions=True)
        results = await asyncio.gather(*sessions, return_exceptions=True)
        self.session_errors = [repr(e) for e in results if isinstance(e, BaseException)]
        self.sessions_done = True
        await clock
        await collector
        # The canary last: its final packets were counted by the pass the clock saw last.
        conn = await self.connect()
        await self.read_info(conn, InfoRead("final"))
        r = await self.command(conn, f"del {CANARY_ID} 1")
        canary.deleted = r[0] == "+OK"
        canary.present = not canary.deleted
        self.pong = (await self.command(conn, "ping")) == ["+OK", "pong", "#END#"]
        conn[1].close()


def window_ledger(soak):
    """For each restart, what its handover window explains, client by client (added to the
    clients' window_up / window_down); lines of the verdicts; failures."""
    lines, failures = [], []
    for k in soak.kills:
        n, w, cuts = k["n"], k.get("window"), k["cuts"]
        if w is None:
            w = 0  # a start without state hands nothing over again
        where = "no info under way"
        twice = None  # the cut info whose whole lines came again
        if len(cuts) > 1:
            failures.append(f"restart {n}: {len(cuts)} infos under way at once ({', '.join(c.who for c in cuts)}); "
                            "the window cannot be shared out")
        elif cuts:
            rd = cuts[0]
            got = rd.bytes()
            if not rd.whole:
                # No "#END#": the hand-over was not written; every whole line that arrived comes again.
                where = f"the {rd.who}'s info cut after {len(rd.lines)} lines ({got} bytes) of its reply"
                if w < got:
                    failures.append(f"restart {n}: {where}, but the window holds only {w}")
                twice = rd
            elif w == got and got == 0:
                where = f"the {rd.who}'s info whole, with nothing to hand over"
            elif w == got:
                where = f"the {rd.who}'s info whole ({got} bytes), its hand-over not written"
                twice = rd
            elif w == 0:
                where = f"the {rd.who}'s info whole ({got} bytes), its hand-over written in time"
            else:
                where = f"the {rd.who}'s info whole ({got} bytes)"
                failures.append(f"restart {n}: {where}, but the window holds {w} bytes (0 or {got} expected)")
        else:
            if k.get("info") is not None:
                where = f"the driver's info ({k['info'].bytes()} bytes) answered the ping after it: written"
            if w != 0:
                failures.append(f"restart {n}: {w} bytes in the window with no info under way")
        came = 0
        if twice is not None:
            for cid, (up, down) in twice.lines.items():
                c = soak.clients[cid]
                c.window_up += up
                c.window_down += down
                came += up + down
        k["twice"] = came
        lines.append(f"  restart {n} ({signal.Signals(k['signal']).name}, {k['moment']}): window {w} bytes "
                     f"(metric {k.get('window_metric')}); {where}: {came} counted twice, {w - came} never reached "
                     f"the driver and were handed over once")
    for rd in soak.orphan_cuts:
        failures.append(f"an info of the {rd.who} was cut with no restart under way ({rd.bytes()} bytes)")
    return lines, failures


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
    makes it again. An add refused for want of a queue group explains its one entry
    (queue_refusals: the adds so refused, or perhaps so, whose reply a restart took)."""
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
    ap.add_argument("--restarts", type=int, default=3, help="restarts of the daemon, spread over the run")
    ap.add_argument("--restart-every", type=float, default=None, metavar="SECONDS",
                    help="a restart every SECONDS instead (about)")
    ap.add_argument("--no-restarts", dest="restarts", action="store_const", const=0, help="no restart")
    ap.add_argument("--restart-down", type=float, default=3.0, metavar="SECONDS",
                    help="longest time no daemon runs in a restart (from 0.5 s)")
    ap.add_argument("--restart-without-state", action="store_true",
                    help="restart without trelk_statedir (the table and its totals forgotten): the checks must fail")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()
    args.bin = os.path.abspath(args.bin)
    if args.restart_every is not None and args.restart_every <= 0:
        ap.error("--restart-every needs a positive number of seconds")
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
    try:
        return soak_in(args, seed, tmp)
    finally:
        if args.keep:
            print(f"soak: kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def soak_in(args, seed, tmp):
    host = Host(args.bin, tmp)
    d = Daemon(args.bin, tmp, args.sessions, host.sock)
    restarts = (f"a restart about every {args.restart_every:.0f} s" if args.restart_every
                else f"{args.restarts} restarts") + (" WITHOUT STATE" if args.restart_without_state else "")
    print(f"soak: {args.sessions} sessions for {args.seconds:.0f} s, {restarts}, port {d.port}, seed {seed}, in {tmp}",
          flush=True)
    soak = None
    failed = []
    try:
        host.start()
        d.start()
        soak = Soak(args, d, host)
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
        host_alive = host.running()
        host.stop()
    if soak is None:
        print("soak: FAILED (the daemon did not start)")
        return 1

    s = soak.stats
    print(f"soak: ran {elapsed:.0f} s: " + ", ".join(f"{k} {v}" for k, v in s.items()))
    lines = sum(l.lines for l in d.logs)
    errs = sum(len(l.errs) for l in d.logs)
    print(f"soak: {len(soak.clients)} client incarnations, {len(d.logs)} daemon incarnations, {lines} log entries, "
          f"{errs} ERR, {sum(len(l.warnings) for l in d.logs)} WRN")
    failed += [check for check, _ in soak.failures]

    # Restarts and their windows.
    window_lines, window_failures = window_ledger(soak)
    total_window = sum(k.get("window") or 0 for k in soak.kills)
    print(f"restarts: {len(soak.kills)} done ({sum(k['signal'] == signal.SIGKILL for k in soak.kills)} SIGKILL, "
          f"{sum(k['signal'] == signal.SIGTERM for k in soak.kills)} SIGTERM); {s['inject_down']} injections "
          f"({soak.bytes_down} bytes) while no daemon ran; {s['unsure_add']} add, {s['unsure_mod']} mod, {s['unsure_del']} del in doubt, "
          f"read back with show; window bytes in all {total_window}")
    for k in soak.kills:
        print(f"  restart {k['n']}: {signal.Signals(k['signal']).name} at {k['time'] - soak.t0:.0f} s "
              f"({k['moment']}), {k['clients']} clients in the table or in doubt ({k.get('unsure', '?')} in doubt), "
              f"status {k.get('status')}, down {k.get('down', float('nan')):.1f} s; restored {k.get('restored')} "
              f"({k.get('how')}, {k.get('changes')} kernel changes), show lists {k.get('shown')}")
    for l in window_lines:
        print(l)
    for f in window_failures:
        print("  " + f)
    if window_failures:
        failed.append("window")

    # Bytes.
    clients = soak.clients.values()
    owed_up = sum(c.inj_up for c in clients)
    owed_down = sum(c.inj_down for c in clients)
    got_up = sum(c.got_up for c in clients)
    got_down = sum(c.got_down for c in clients)
    window = sum(c.window_up + c.window_down for c in clients)
    diffs = [c for c in clients
             if c.inj_up + c.window_up != c.got_up or c.inj_down + c.window_down != c.got_down]
    lost = sum(max(0, c.inj_up + c.window_up - c.got_up) + max(0, c.inj_down + c.window_down - c.got_down)
               for c in diffs)
    twice = sum(max(0, c.got_up - c.inj_up - c.window_up) + max(0, c.got_down - c.inj_down - c.window_down)
                for c in diffs)
    print(f"bytes: injected up {owed_up} down {owed_down}; handed over up {got_up} down {got_down}; "
          f"counted twice in a restart's handover window {window} (as the window explains it); "
          f"lost {lost}, counted twice beyond that {twice}, in {len(diffs)} clients")
    for c in sorted(diffs, key=lambda c: c.cid)[:40]:
        print(f"  client {c.cid} ({c.ip}, aggregation {c.aggregation}, {c.mods} mod): injected up {c.inj_up} down "
              f"{c.inj_down}, window up {c.window_up} down {c.window_down}, handed over up {c.got_up} down "
              f"{c.got_down} (difference {c.got_up - c.inj_up - c.window_up:+d} / "
              f"{c.got_down - c.inj_down - c.window_down:+d})" + (" vanished in a restart" if c.vanished else "")
              + "".join(f"; its {cmd} was under way at restart {n}" for n, cmd in c.doubts))
    if len(diffs) > 40:
        print(f"  ... and {len(diffs) - 40} more clients")
    if diffs:
        modded = [c for c in diffs if c.mods]
        print(f"bytes: of the {len(diffs)} clients, {len(modded)} went through mod "
              f"({sum(c.mods > 0 for c in clients)} of all {len(soak.clients)} did), "
              f"{len(diffs) - len(modded)} did not; {sum(c.vanished for c in diffs)} vanished in a restart")
        failed.append("bytes")
    if soak.unknown_lines:
        print(f"bytes: {len(soak.unknown_lines)} info lines of no known client, e.g. {soak.unknown_lines[0]}")
        failed.append("bytes")
    not_deleted = [c.cid for c in clients if c.present]
    if not_deleted:
        print(f"clients: {len(not_deleted)} not deleted at the end, e.g. {not_deleted[:5]}")
    vanished = [c.cid for c in clients if c.vanished]
    if vanished:
        print(f"clients: {len(vanished)} not found again after a restart, e.g. {vanished[:5]}")
        failed.append("state")

    # Shaping.
    print(f"shaping: {s['unshaped']} of {s['inject']} injections passed without the client's pipe or queue "
          f"({s['inject_down']} injections while no daemon ran)")
    for u in soak.unshaped[:10]:
        print("  " + u)
    if s["unshaped"]:
        failed.append("shaping")

    # The daemon.
    sanitizer = [x for l in d.logs for x in l.sanitizer]
    print(f"daemon: {'up' if up else 'DOWN'} (pids {', '.join(map(str, d.pids))}), answered ping: "
          f"{getattr(soak, 'pong', False)}; the host {'served to the end' if host_alive else 'ENDED'}"
          + (f"; sanitizer: {sanitizer[0]}" if sanitizer else ""))
    if not up or not alive_at_end or sanitizer or not host_alive:
        failed.append("daemon")
    if getattr(soak, "session_errors", None):
        print(f"sessions: {len(soak.session_errors)} ended with an error, e.g. {soak.session_errors[0]}")
        failed.append("sessions")

    # Memory and descriptors, incarnation by incarnation (every sample in samples.txt beside the log).
    with open(os.path.join(tmp, "samples.txt"), "w") as f:
        for n, t, rss, fds in soak.samples:
            f.write(f"{n} {t - soak.t0:.1f} {rss} {fds}\n")
    # Over a short run the threads' heaps are still filling: too soon to call anything growth.
    for n in range(1, len(d.logs) + 1):
        samples = [x[1:] for x in soak.samples if x[0] == n]
        span = samples[-1][0] - samples[0][0] if len(samples) > 1 else 0
        judged = span >= 120
        ok_rss, rss_text = flat(samples, 1, 0.10, 8192)
        ok_fds, fds_text = flat(samples, 2, 0.02, 16)
        verdict = (lambda ok: ("flat" if ok else "GROWING")) if judged else (
            lambda ok: f"not judged: {span:.0f} s of samples, 120 s needed")
        print(f"memory: incarnation {n}: VmRSS KiB {rss_text}: {verdict(ok_rss)}")
        print(f"descriptors: incarnation {n}: {fds_text}: {verdict(ok_fds)}")
        if judged and not ok_rss:
            failed.append("memory")
        if judged and not ok_fds:
            failed.append("descriptors")

    # The log.
    events = sorted((e for l in d.logs for e in l.events), key=lambda e: e[0])
    unexplained = explain_errs(events, soak.faults, soak.queue_refusals + soak.queue_refusals_maybe)
    print(f"log: {errs} ERR entries, {len(soak.faults)} faults injected "
          f"({', '.join(sorted({f[1] for f in soak.faults})) or 'none'}), {len(unexplained)} unexplained")
    for u in unexplained[:20]:
        print("  " + u)
    if unexplained:
        failed.append("log")

    if soak.failures:
        print(f"checks: {len(soak.failures)} findings during the run:")
        for check, text in soak.failures[:20]:
            print(f"  {check}: {text}")

    if failed:
        print("soak: FAILED: " + ", ".join(dict.fromkeys(failed)))
        return 1
    print("soak: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
