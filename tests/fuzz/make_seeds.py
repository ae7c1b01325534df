#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

The seeds come from the tables the tests already keep: the command lines of the protocol and
dispatcher tests, the interpreter's golden record and refusal tables, the configuration
reader's cases and the sample files, and (for the kernel model) the exact kernel calls those
golden lines make, as trelk-ipfw --trace prints them. Routing messages are built here the way
the ARP manager builds them. Each seed is named by the SHA-1 of its bytes, as libFuzzer names
the inputs it keeps, so re-running this script or merging a fuzzing run adds no duplicates.

    tests/fuzz/make_seeds.py [--trelk-ipfw PATH]

PATH defaults to build/trelk-ipfw, then build-test/trelk-ipfw; without one the kernel seeds
are left as they are.
"""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")

# A C string literal (adjacent literals are not joined: the tables keep one line per literal).
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "0": "\0", "'": "'"}


def literals(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        text = f.read()
    out = []
    for m in LITERAL.finditer(text):
        s = re.sub(r"\\(.)", lambda e: ESCAPES.get(e.group(1), e.group(1)), m.group(1))
        out.append(s)
    return out


def write_seeds(target, seeds):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    new = 0
    for s in seeds:
        b = s.encode("latin-1") if isinstance(s, str) else bytes(s)
        name = os.path.join(d, hashlib.sha1(b).hexdigest())
        if not os.path.exists(name):
            with open(name, "wb") as f:
                f.write(b)
            new += 1
    print(f"{target}: {new} new seeds, {len(os.listdir(d))} in all")


# ---------------------------------------------------------------------------------------------
# The control dispatcher: sessions of lines.

COMMAND_WORDS = ("add", "del", "mod", "show", "sh", "info", "inf", "help", "ping", "quit")
ADD = "add 7 ab 10.0.0.1 1 1 512 1024 0 1 0 0 0"


def control_seeds():
    lines = set()
    for path in ("tests/e2e/protocol_test.cpp", "tests/control/command_test.cpp",
                 "tests/e2e/registry_e2e_test.cpp", "tests/registry/reports_test.cpp"):
        for s in literals(path):
            if s.split(" ")[0].lower() in COMMAND_WORDS and "\n" not in s and len(s) < 300:
                lines.add(s)
    seeds = []
    for l in sorted(lines):
        # Each line alone and after an add, so that del, mod and the reports find a client.
        seeds.append(l + "\n")
        seeds.append(ADD + "\n" + l + "\ninfo\n")
    # Sessions that meet the kernel's refusals, traffic, passes and broken connections.
    seeds += [
        ADD + "\n!inject 10.0.0.1 192.0.2.1 300\n!inject 192.0.2.1 10.0.0.1 700\n!pass\ninfo\ninfo\n",
        "!fault IP_FW_ADD 1\n" + ADD + "\nshow\ninfo\n",
        "!fault IP_DUMMYNET_CONFIGURE 1\n" + ADD + "\nshow\n",
        ADD + "\n!inject 10.0.0.1 192.0.2.1 300\n!fault IP_FW_ZERO 1\n!pass\n!pass\ninfo\n",
        ADD + "\n!inject 10.0.0.1 192.0.2.1 300\n!fault IP_FW_GET 2\n!pass\ninfo\n",
        ADD + "\n!fault IP_FW_DEL 1\ndel 7 1\nshow\nadd 8 cd 10.0.0.1 1 1 512 1024 0 1 0 0 0\n",
        ADD + "\n!inject 10.0.0.1 192.0.2.1 300\n!pass\nmod 7 1 2 1 256 512\ninfo\ndel 7 2\ninfo\n",
        ADD + "\nadd 8 cd 10.0.0.2 2 2 512 1024 0 1 0 0 0\nadd 9 ef 10.0.0.3 2 2 512 1024 0 1 0 0 0\n"
        "mod 8 2 3 1 100 200\ndel 9 2\nshow statistics\nsh curclients\n",
        ADD + "\n!inject 10.0.0.1 192.0.2.1 300\n!pass\n!break 2\ninfo\ninfo\n",
        "!staticarp\n!arp 10.0.0.1 00:11:22:33:44:55\n" + ADD + "\n!pass\nsh 7 1\nshow\n",
        "".join(f"add {i} u{i} 10.0.0.{i} 1 1 64 64 0 1 0 0 0\n" for i in range(1, 11)) + "sh maxclients\ninfo\n",
        "add 7 ab 08.1.2.3 1 1 512 1024 0 1 0 0 0\nadd 7 ab 01.2.3.4 1 1 512 1024 0 1 0 0 0\n"
        "add 8 ab 1.2.3.4 1 1 512 1024 0 1 0 0 0\nshow\n",
        "ping\r\npi\rng\nsh ver" + "x" * 249 + "yyyy\nquit\nping\n",
    ]
    write_seeds("control", seeds)


# ---------------------------------------------------------------------------------------------
# The interpreter: golden lines, one per seed, and a few runs of lines that build on each other.

IPFW_TABLES = ("tests/ipfw/golden_rows.h", "tests/ipfw/records_golden_test.cpp",
               "tests/ipfw/refusals_golden_test.cpp", "tests/ipfw/listing_test.cpp",
               "tests/ipfw/maint_test.cpp", "tests/ipfw/limits_test.cpp",
               "tests/ipfw/inject_test.cpp")


def golden_ipfw_lines():
    lines = []
    seen = set()
    for path in IPFW_TABLES:
        for s in literals(path):
            if s.startswith("ipfw") and "\n" not in s and s not in seen:
                seen.add(s)
                lines.append(s)
    return lines


def ipfw_seeds(lines):
    seeds = [l + "\n" for l in lines]
    seeds += [
        "ipfw -q pipe 1 config bw 512Kbit/s\nipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any\n"
        "!inject 10.0.0.5 192.0.2.1 400\n!counter ipfw show 100\nipfw zero 100\nipfw -q delete 100\n",
        "ipfw -q pipe 1001 config bw 100Kbps queue 16Kbytes\n"
        "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes\n"
        "ipfw -q add 30000 set 2 queue 1001 ip from 10.0.0.5 to any\nipfw pipe show\nipfw queue delete 1001\n",
        "ipfw table 1 add 10.0.0.0/8 5\nipfw add 100 pipe tablearg ip from table(1) to any\n"
        "ipfw table 1 list\nipfw table 1 flush\nipfw table all flush\n",
        "ipfw add 100 count ip from any to any\nipfw set move 0 to 5\nipfw set disable 5\nipfw set show\n"
        "ipfw set swap 5 6\nipfw set enable 6\nipfw delete set 6\n",
        "!fault IP_FW_ADD 1\nipfw add 100 count ip from any to any\n!fault IP_FW_ZERO 1\nipfw zero\n"
        "!fault IP_FW_GET 1\nipfw show\n!fault IP_DUMMYNET_GET 1\nipfw pipe show\n",
        "ipfw add 100 allow ip from me to any\nipfw add 200 deny ip from any to me\nipfw -a list\n"
        "ipfw -d show\nipfw -t show\nipfw -e show\nipfw resetlog\nipfw -f flush\n",
        "ipfw disable firewall\nipfw enable firewall\nipfw enable one_pass\nipfw disable verbose\n",
        "ipfw add 100 deny ip from www.example.com to any\nipfw add 100 deny tcp from any to any ssh\n",
    ]
    write_seeds("ipfw", seeds)


# ---------------------------------------------------------------------------------------------
# The configuration reader: the sample files and the reader's cases.

def conf_seeds():
    seeds = []
    for name in ("trelk.conf", "demo.conf"):
        p = os.path.join(ROOT, "examples", name)
        if os.path.exists(p):
            with open(p, "rb") as f:
                seeds.append(f.read())
    for s in literals("tests/daemon/conf_test.cpp"):
        if "trelk_" in s and "=" in s:
            seeds.append(s)
    seeds += [
        "#" + "x" * 600 + "trelk_maxusers = \"5\"\n",
        "trelk_allow = \"10.0.0.0/8,127.0.0.1,bogus,1.2.3.4/33\"\ntrelk_listen = \"127.0.0.1\"\n",
        "trelk_logstderr = \"yes\"\ntrelk_account_period = \"1\"\ntrelk_platform = \"sim:/tmp/x.sock\"\n",
        "trelk_port = \"65536\"\ntrelk_maxusers = \"40000\"\ntrelk_firstrule = \"60000\"\n",
        "trelk_interfaces = \" lan0\twan0 lan0 \"\ntrelk_interfaces = \"eth0:1 a/b ..\"\n",
    ]
    write_seeds("conf", seeds)


# ---------------------------------------------------------------------------------------------
# The kernel model: the calls the golden lines make, encoded as the target reads them
# (selector, u16 payload length, u16 room, payload).

def option_selectors():
    with open(os.path.join(ROOT, "platform", "records.h"), encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("ipfw_optnames[] = {"):]
    table = table[:table.index("};")]
    names = re.findall(r'\{IP_\w+, "(IP_\w+)"\}', table)
    return {n: i for i, n in enumerate(names)}


def kernel_call(sel, payload, room):
    return struct.pack("<BHH", sel, len(payload), room) + payload


def kernel_seeds(lines, trelk_ipfw):
    sel = option_selectors()
    inject = len(sel) + 1
    packets = [
        # src, dst, proto, sport, dport, bytes, count, flags, tcpflags, ttl, icmptype
        struct.pack("<BBBHHHBBBBB", 0, 2, 17, 1000, 53, 400, 1, 0, 0, 64, 8),
        struct.pack("<BBBHHHBBBBB", 2, 0, 6, 80, 40000, 1400, 3, 3, 0x12, 64, 8),
    ]
    seeds = []
    for line in lines:
        try:
            r = subprocess.run([trelk_ipfw, "--trace", line], capture_output=True, text=True, timeout=20)
        except (OSError, subprocess.TimeoutExpired):
            continue
        calls = b""
        for t in r.stdout.splitlines():
            parts = t.split(" ")
            if len(parts) != 4 or parts[0] not in ("set", "get") or parts[1] not in sel:
                continue
            length = int(parts[2])
            payload = bytes.fromhex(parts[3])
            if parts[0] == "get" and payload.count(0) == len(payload):
                # A read into an empty buffer: the room alone says it.
                calls += kernel_call(sel[parts[1]], b"", min(length, 0xffff))
            else:
                calls += kernel_call(sel[parts[1]], payload, min(length, 0xffff))
        if calls:
            for p in packets:
                calls += kernel_call(inject, p, 0)
            seeds.append(calls)
    write_seeds("kernel", seeds)


# ---------------------------------------------------------------------------------------------
# Routing messages, built as the ARP manager builds them (header, then the padded addresses).

RTM_ADD, RTM_DELETE, RTM_GET = 1, 2, 4
RTADDR_DST, RTADDR_GATEWAY = 1, 2


def sa_size(n):
    return 4 if n == 0 else (n + 3) & ~3


def inarp(ip, other=0):
    a = bytes(int(x) for x in ip.split("."))
    return struct.pack("<BBH4sIHH", 16, 2, 0, a, 0, 0, other)


def link(index=1, mac=None):
    data = (mac or b"").ljust(46, b"\0")
    return struct.pack("<BBHBBBB", 54, 18, index, 6, 0, 6 if mac else 0, 0) + data


def rtmsg(kind, flags, addrs, parts, seq=1):
    body = b"".join(p.ljust(sa_size(len(p)), b"\0") for p in parts)
    length = 92 + len(body)
    head = struct.pack("<HBBHHiiiiiiI", length, 5, kind, 0, 0, flags, addrs, 1234, seq, 0, 0, 0)
    return head + b"\0" * 56 + body


def route_frame(msg, flags=0):
    return struct.pack("<BH", flags, len(msg)) + msg


def route_seeds():
    mac = bytes.fromhex("001122334455")
    gets = [rtmsg(RTM_GET, 0, RTADDR_DST, [inarp(ip, o)]) for ip in ("10.0.0.5", "10.0.0.6", "10.0.0.7",
                                                                     "10.0.0.200", "10.0.0.99", "192.0.2.1")
            for o in (0, 1)]
    add = rtmsg(RTM_ADD, 0x804, RTADDR_DST | RTADDR_GATEWAY, [inarp("10.0.0.9"), link(1, mac)])
    add_again = rtmsg(RTM_ADD, 0x804, RTADDR_DST | RTADDR_GATEWAY, [inarp("10.0.0.6"), link(1, mac)])
    delete = rtmsg(RTM_DELETE, 0, RTADDR_DST, [inarp("10.0.0.5")])
    seeds = [route_frame(g) for g in gets]
    seeds += [route_frame(add), route_frame(add_again), route_frame(delete),
              route_frame(add) + route_frame(gets[0]) + route_frame(delete) + route_frame(delete),
              route_frame(add, 4), route_frame(add[:100], 1), route_frame(b"\0" * 92, 3),
              route_frame(rtmsg(RTM_GET, 0, 7, [inarp("10.0.0.5"), link(), b"\x08\x02\0\0\xff\xff\xff\0"]))]
    write_seeds("route", seeds)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--trelk-ipfw", default=None)
    args = ap.parse_args()
    tool = args.trelk_ipfw
    if tool is None:
        for cand in ("build/trelk-ipfw", "build-test/trelk-ipfw"):
            if os.access(os.path.join(ROOT, cand), os.X_OK):
                tool = os.path.join(ROOT, cand)
                break
    lines = golden_ipfw_lines()
    control_seeds()
    ipfw_seeds(lines)
    conf_seeds()
    route_seeds()
    if tool:
        kernel_seeds(lines, tool)
    else:
        print("kernel: no trelk-ipfw built; seeds left as they are", file=sys.stderr)


if __name__ == "__main__":
    main()
