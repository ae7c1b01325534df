#!/usr/bin/env python3
"""A minimal trelk front end, in Python's standard library alone.

It shows what a billing or portal system has to do to drive trelk (see docs/protocol.md):
connect (plain or TLS), send one command line, read the reply up to "#END#", and read the
client lines of "show" and "info".

    frontend.py [--host H] [--port P] [--timeout S] [--tls [--cafile F] [--cert F --key F]] COMMAND

    add CLIENT LOGIN IP PRODUCT AGGREGATION UP DOWN [--nat] [--login] [--ap N] [--hotspot N] [--network N]
    show [CLIENT PRODUCT]     the clients, totals left in place
    info                      the clients, totals handed over (and reset in the daemon)
    mod CLIENT OLDPRODUCT NEWPRODUCT AGGREGATION UP DOWN   a new tariff, totals kept
    del CLIENT PRODUCT

"show" and "info" print one JSON object per client and line. Exit status: 0 when the daemon
answered "+OK", 1 when it answered "-ERR", 2 when the connection or the protocol failed.
"""

import argparse
import dataclasses
import json
import socket
import ssl
import sys

# A secure command is one TLS record of at most 254 bytes, its line feed included.
SECURE_LINE_MAX = 253


class ProtocolError(Exception):
    """The connection failed, or a reply broke the framing."""


@dataclasses.dataclass
class Client:
    """One client line of show/info: fifteen fields separated by "|"."""

    client_id: int
    login: str
    ip_addr: str
    mac_addr: str
    product: int
    bandwidth_up: int  # Kbit/s
    bandwidth_down: int  # Kbit/s
    nat: int
    dashboard: int  # the login flag of add
    counter_up: int  # bytes since the add or the last info
    counter_down: int  # bytes since the add or the last info
    ap: int
    hotspot: int
    network: int
    activity: int  # Unix time: the add, or the last info with bytes

    @classmethod
    def parse(cls, line):
        fields = line.split("|")
        kinds = [f.type for f in dataclasses.fields(cls)]
        if len(fields) != len(kinds):
            raise ProtocolError(f"client line with {len(fields)} fields: {line!r}")
        try:
            return cls(*(int(v) if k is int else v for v, k in zip(fields, kinds)))
        except ValueError as e:
            raise ProtocolError(f"bad client line {line!r}: {e}") from None


class Trelk:
    """One session on the control port. Commands are answered in order, one reply each."""

    def __init__(self, host, port, timeout=10.0, tls=None):
        self._sock = socket.create_connection((host, port), timeout=timeout)
        if tls is not None:
            # The name checked against the certificate is the host given here.
            self._sock = tls.wrap_socket(self._sock, server_hostname=host)
        self._secure = tls is not None
        self._buf = b""

    def close(self):
        try:
            self.command("quit")
        except (ProtocolError, OSError):
            pass
        self._sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _line(self):
        while b"\n" not in self._buf:
            data = self._sock.recv(4096)
            if not data:
                raise ProtocolError("connection closed in the middle of a reply")
            self._buf += data
        line, self._buf = self._buf.split(b"\n", 1)
        return line.decode()

    def command(self, line):
        """Sends one command; returns (True for "+OK", the body lines)."""
        if "\n" in line or (self._secure and len(line) > SECURE_LINE_MAX):
            raise ValueError(f"not a command line: {line!r}")
        # Under TLS the daemon takes one record as one line, so the line and its line feed
        # go out in one write, and the reply is read before anything else is sent.
        self._sock.sendall(line.encode() + b"\n")
        status = self._line()
        if status not in ("+OK", "-ERR"):
            raise ProtocolError(f"unexpected status line {status!r}")
        body = []
        while (text := self._line()) != "#END#":
            body.append(text)
        return status == "+OK", body

    def add(self, client, login, ip, product, aggregation, up, down, nat=0, login_flag=0, ap=0, hotspot=0, network=0):
        fields = (client, login, ip, product, aggregation, up, down, nat, login_flag, ap, hotspot, network)
        ok, _ = self.command("add " + " ".join(str(f) for f in fields))
        return ok

    def mod(self, client, old_product, new_product, aggregation, up, down):
        """Moves the client's records of old_product to the new tariff, totals kept."""
        ok, _ = self.command(f"mod {client} {old_product} {new_product} {aggregation} {up} {down}")
        return ok

    def delete(self, client, product):
        ok, _ = self.command(f"del {client} {product}")
        return ok

    def show(self, client=None, product=None):
        """The clients (or the one client), totals left in place; None when not found."""
        ok, body = self.command("show" if client is None else f"show {client} {product}")
        return [Client.parse(line) for line in body] if ok else None

    def info(self):
        """The clients with their totals, which the daemon hands over: store them now."""
        ok, body = self.command("info")
        if not ok:
            raise ProtocolError("info refused")
        return [Client.parse(line) for line in body]


def tls_context(args):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.cafile:
        ctx.load_verify_locations(args.cafile)
    else:
        # Without a CA the daemon's certificate is taken as it comes (trelkctl checks it against
        # the system's CA store then, and takes it unchecked only with --insecure).
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if args.cert:
        ctx.load_cert_chain(args.cert, args.key)
    return ctx


def main(argv=None):
    p = argparse.ArgumentParser(description="A minimal trelk front end.")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=9876)
    p.add_argument("--timeout", type=float, default=10.0, help="seconds for the connection and each reply")
    p.add_argument("--tls", action="store_true", help="the daemon runs with trelk_secure \"yes\"")
    p.add_argument("--cafile", help="verify the daemon's certificate against this CA (PEM)")
    p.add_argument("--cert", help="client certificate (PEM), for a daemon with trelk_cafile")
    p.add_argument("--key", help="private key (PEM) of --cert")
    sub = p.add_subparsers(dest="command", required=True)

    a = sub.add_parser("add", help="add a client")
    for name in ("client", "login", "ip", "product", "aggregation", "up", "down"):
        a.add_argument(name, type=str if name in ("login", "ip") else int)
    a.add_argument("--nat", action="store_true")
    a.add_argument("--login", dest="login_flag", action="store_true", help="one record per client and product")
    for name in ("ap", "hotspot", "network"):
        a.add_argument("--" + name, type=int, default=0)

    m = sub.add_parser("mod", help="move a client's records of a product to a new tariff")
    for name in ("client", "old_product", "new_product", "aggregation", "up", "down"):
        m.add_argument(name, type=int)

    s = sub.add_parser("show", help="list the clients (or one), totals left in place")
    s.add_argument("client", type=int, nargs="?")
    s.add_argument("product", type=int, nargs="?")
    sub.add_parser("info", help="list the clients, totals handed over")
    d = sub.add_parser("del", help="remove a client's records of a product")
    d.add_argument("client", type=int)
    d.add_argument("product", type=int)

    args = p.parse_args(argv)
    if (args.cafile or args.cert) and not args.tls:
        p.error("--cafile, --cert and --key need --tls")
    if bool(args.cert) != bool(args.key):
        p.error("--cert and --key go together")
    if args.command == "show" and (args.client is None) != (args.product is None):
        p.error("show takes no arguments, or a client and a product")

    try:
        with Trelk(args.host, args.port, args.timeout, tls_context(args) if args.tls else None) as t:
            if args.command == "add":
                ok = t.add(args.client, args.login, args.ip, args.product, args.aggregation, args.up, args.down,
                           int(args.nat), int(args.login_flag), args.ap, args.hotspot, args.network)
            elif args.command == "mod":
                ok = t.mod(args.client, args.old_product, args.new_product, args.aggregation, args.up, args.down)
            elif args.command == "del":
                ok = t.delete(args.client, args.product)
            else:
                clients = t.info() if args.command == "info" else t.show(args.client, args.product)
                ok = clients is not None
                for c in clients or []:
                    print(json.dumps(dataclasses.asdict(c)))
    except (OSError, ProtocolError, ssl.SSLError) as e:
        print(f"frontend.py: {e}", file=sys.stderr)
        return 2
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
