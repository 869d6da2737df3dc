#!/usr/bin/env python3
"""A TCP relay on loopback that forwards to a TLS service and breaks connections on purpose.

The relay never looks inside TLS: the client's handshake reaches the service unchanged and the
certificate the client checks is the service's own. What the relay sees is the stream of TLS
records (their headers are in the clear), which is enough to tell the handshake from the
request and a request that has been sent from one still being sent.

Usage:
  scripts/fault-relay.py --target HOST:PORT --seed SEED [--listen PORT]... [options]

Options:
  --target HOST:PORT   the service's TLS port, on loopback
  --listen PORT        a port on 127.0.0.1 to accept on; repeatable; 0 picks a free one
  --seed SEED          every connection's fault is drawn from SEED, its tag and its index
  --fault-rate R       the share of connections that get a fault (default 0.3)
  --kinds K1,K2        draw only these kinds (default: all of KINDS below)
  --log FILE           one JSON line per connection when it ends
  --control PATH       a UNIX socket for the commands below

On start the relay prints one JSON line, {"ports": [...]}, with the ports it accepts on, and
then runs until SIGINT or SIGTERM.

Faults (one per connection at most; "at" and "after" count bytes from the client):
  reset-handshake  reset both sides after `at` bytes, within the client's TLS handshake
  reset-headers    reset both sides after `at` bytes, where the first request starts
  reset-body       reset both sides after `at` bytes, anywhere in a request body
  close            an orderly close (FIN) of both sides after `at` bytes
  stall-up         stop forwarding the client's bytes for `seconds` after `at` bytes
  stall-down       hold the first answer that follows `after` client bytes for `seconds`
  answer-close     pass `keep` bytes of the first answer after `after` client bytes, then close
                   (reset or FIN, `reset`)
  pace             forward the client's bytes at `rate` bytes per second
  refuse           the port stops listening, so that connecting is refused: drawn only for the
                   first connection of a tag that `assign` sets, and lasts until `drain`
An answer is server data that arrives while the client, having sent at least one application
record after its handshake, has sent nothing for a few milliseconds, and that holds a record
larger than HTTP/2's control frames make.

Connections are tagged: by default a connection's tag is its port, counted from 0 per port.
Control commands (one JSON object per line, each answered by one):
  {"op": "assign", "port": P, "tag": T, "size": S, "faults": true}
      later connections on P carry tag T, counted from 0; S (the body size the client will
      send) bounds the byte offsets drawn; "faults": false lets T's connections through intact.
      Answer: {"ok": true, "refused": bool}.
  {"op": "drain", "port": P, "timeout": SECONDS}
      waits until every connection of P's tag has ended (ending any left after the timeout),
      listens again if it refused, and answers {"ok": true, "connections": [LOG ENTRY...]}.
Log entries: tag, port, index, fault (kind and parameters, or null), struck (whether the fault
happened), struck_time, phase ("handshake" or "request", where the client stood), accepted,
ended, last_up (time of the client's last forwarded byte), up and down (bytes forwarded),
error (what ended the connection from outside, if anything). Times are seconds since the epoch.
"""

import argparse
import json
import os
import random
import select
import signal
import socket
import struct
import sys
import threading
import time

KINDS = ("reset-handshake", "reset-headers", "reset-body", "close", "stall-up", "stall-down",
         "answer-close", "pace", "refuse")
CHUNK = 256 * 1024
# The tool's side of a TLS handshake with the local service ends after its first 609 bytes
# (ClientHello, key exchange, ChangeCipherSpec, Finished); the request headers of the region
# lookup and the upload follow within the next 700 or so, and then the body.
HANDSHAKE_BYTES = 609
REQUEST_START_BYTES = 1300
# Quiet time of the client after which server data counts as an answer.
ANSWER_QUIET = 0.003
# HTTP/2's control frames (WINDOW_UPDATE, SETTINGS, PING, RST_STREAM) make TLS records of at most
# 48 bytes; a window update after the client waited for one is no answer. An answer's header block
# makes a larger record.
CONTROL_RECORD_MAX = 48
LONG_STALL = 15.0
PACED_BODY_SECONDS = 20
TLS_APPLICATION_DATA = 23
POLL_INTERVAL = 0.1


def draw_fault(seed, tag, index, size, rate, kinds):
    """The fault of connection `index` of `tag`, or None: the same for the same arguments."""
    rng = random.Random("%s/%s/%d" % (seed, tag, index))
    if rng.random() >= rate:
        return None
    allowed = [kind for kind in kinds if kind != "refuse" or index == 0]
    if not allowed:
        return None
    kind = rng.choice(allowed)
    body_end = REQUEST_START_BYTES + max(size, 1)
    if kind == "reset-handshake":
        return {"kind": kind, "at": rng.randint(1, HANDSHAKE_BYTES)}
    if kind == "reset-headers":
        return {"kind": kind, "at": rng.randint(HANDSHAKE_BYTES + 1, REQUEST_START_BYTES)}
    if kind in ("reset-body", "close"):
        return {"kind": kind, "at": rng.randint(REQUEST_START_BYTES, body_end)}
    if kind in ("stall-up", "stall-down"):
        seconds = LONG_STALL if rng.random() < 0.3 else round(rng.uniform(1.0, 4.0), 2)
        where = "at" if kind == "stall-up" else "after"
        return {"kind": kind, where: rng.randint(HANDSHAKE_BYTES + 1, body_end), "seconds": seconds}
    if kind == "answer-close":
        return {"kind": kind, "after": rng.randint(HANDSHAKE_BYTES + 1, body_end),
                "keep": rng.randint(0, 200), "reset": rng.random() < 0.5}
    if kind == "pace":
        # 256 KiB/s to 16 MiB/s, evenly on a log scale, but fast enough that the body takes no
        # longer than PACED_BODY_SECONDS: a slow link, not one that never ends.
        return {"kind": kind, "rate": max(int(2 ** rng.uniform(18, 24)), size // PACED_BODY_SECONDS)}
    return {"kind": kind}


class RecordCounter:
    """Counts the application-data records in one direction of a TLS stream."""

    def __init__(self):
        self.header = b""
        self.remaining = 0
        self.application_records = 0

    def feed(self, data):
        """Returns the length of the largest application record that starts in data."""
        largest = 0
        position = 0
        while position < len(data):
            if self.remaining:
                step = min(self.remaining, len(data) - position)
                self.remaining -= step
                position += step
                continue
            needed = 5 - len(self.header)
            self.header += data[position:position + needed]
            position += needed
            if len(self.header) == 5:
                self.remaining = int.from_bytes(self.header[3:5], "big")
                if self.header[0] == TLS_APPLICATION_DATA:
                    self.application_records += 1
                    largest = max(largest, self.remaining)
                self.header = b""
        return largest


class Ended(Exception):
    """The connection was torn down while a direction was busy."""


class Connection:
    def __init__(self, relay, client, port, tag, index, fault):
        self.relay = relay
        self.tag = tag
        self.client = client
        self.upstream = None
        self.entry = {"tag": tag.name, "port": port, "index": index, "fault": fault, "struck": False,
                      "struck_time": None, "phase": None, "accepted": time.time(), "ended": None,
                      "last_up": None, "up": 0, "down": 0, "error": None}
        self.fault = fault or {}
        self.kind = self.fault.get("kind")
        self.up_records = RecordCounter()
        self.down_records = RecordCounter()
        self.last_up = time.monotonic()
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.pumps_left = 2

    # --- life cycle ---------------------------------------------------------------------------

    def run(self):
        try:
            self.upstream = socket.create_connection(self.relay.target, timeout=5)
        except OSError as error:
            self.entry["error"] = "upstream: %s" % error
            self.pumps_left = 1
            self.teardown(reset=True)
            self.pump_ended()
            return
        for sock in (self.client, self.upstream):
            sock.setblocking(False)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=self.pump, args=(True,), daemon=True).start()
        self.pump(False)

    def teardown(self, reset):
        """Ends both sides: with a reset (RST) or an orderly close (FIN)."""
        with self.lock:
            if self.done.is_set():
                return
            self.done.set()
        for sock in (self.client, self.upstream):
            if sock is None:
                continue
            try:
                if reset:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                else:
                    sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()

    def pump_ended(self):
        with self.lock:
            self.pumps_left -= 1
            last = self.pumps_left == 0
        if last:
            self.entry["ended"] = time.time()
            self.relay.connection_ended(self)

    def strike(self):
        self.entry["struck"] = True
        self.entry["struck_time"] = time.time()
        self.entry["phase"] = "request" if self.up_records.application_records else "handshake"

    # --- waiting ------------------------------------------------------------------------------

    def client_hung_up(self):
        try:
            poller = select.poll()
            poller.register(self.client, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
            return bool(poller.poll(0))
        except (OSError, ValueError):
            return True

    def pause(self, seconds):
        """Sleeps, but gives up the connection as soon as the client has gone."""
        until = time.monotonic() + seconds
        while True:
            left = until - time.monotonic()
            if left <= 0:
                return
            if self.done.wait(min(left, POLL_INTERVAL)):
                raise Ended()
            if self.client_hung_up():
                self.teardown(reset=True)
                raise Ended()

    def wait_for(self, sock, event):
        while True:
            if self.done.is_set():
                raise Ended()
            try:
                poller = select.poll()
                poller.register(sock, event | select.POLLHUP | select.POLLERR)
                if poller.poll(POLL_INTERVAL * 1000):
                    return
            except (OSError, ValueError):
                raise Ended()

    def send(self, sock, data):
        view = memoryview(data)
        while view:
            self.wait_for(sock, select.POLLOUT)
            try:
                sent = sock.send(view)
            except BlockingIOError:
                continue
            view = view[sent:]

    # --- the two directions -------------------------------------------------------------------

    def pump(self, up):
        source, target = (self.client, self.upstream) if up else (self.upstream, self.client)
        try:
            while True:
                self.wait_for(source, select.POLLIN)
                try:
                    data = source.recv(self.read_size(up))
                except BlockingIOError:
                    continue
                if not data:
                    # The side that ends first ends the connection for both; whatever the other
                    # side still wanted to say has no reader left.
                    self.teardown(reset=False)
                    break
                if up:
                    self.forward_up(data)
                else:
                    self.forward_down(data)
        except Ended:
            pass
        except OSError as error:
            if not self.done.is_set():
                self.entry["error"] = "%s: %s" % ("client" if up else "upstream", error)
                # A reset from either side reaches the other as a reset.
                self.teardown(reset=isinstance(error, ConnectionResetError))
        finally:
            self.pump_ended()

    def read_size(self, up):
        if up and self.kind == "pace":
            return max(1024, min(CHUNK, self.fault["rate"] // 20))
        return CHUNK

    def send_up(self, data):
        self.send(self.upstream, data)
        self.up_records.feed(data)
        self.entry["up"] += len(data)
        self.last_up = time.monotonic()
        self.entry["last_up"] = time.time()

    def forward_up(self, data):
        kind = self.kind
        if kind == "pace":
            started = time.monotonic()
            self.send_up(data)
            self.pause(len(data) / self.fault["rate"] - (time.monotonic() - started))
            if not self.entry["struck"]:
                self.strike()
            return
        at = self.fault.get("at")
        if at is None or self.entry["struck"] or self.entry["up"] + len(data) < at:
            self.send_up(data)
            return
        head = at - self.entry["up"]
        self.send_up(data[:head])
        self.strike()
        if kind == "stall-up":
            self.pause(self.fault["seconds"])
            self.send_up(data[head:])
            return
        self.teardown(reset=kind != "close")
        raise Ended()

    def answer_begins(self, largest_record):
        return (self.up_records.application_records >= 2 and self.entry["up"] >= self.fault["after"]
                and time.monotonic() - self.last_up >= ANSWER_QUIET and largest_record > CONTROL_RECORD_MAX)

    def forward_down(self, data):
        largest_record = self.down_records.feed(data)
        if (self.kind in ("stall-down", "answer-close") and not self.entry["struck"]
                and self.answer_begins(largest_record)):
            self.strike()
            if self.kind == "stall-down":
                self.pause(self.fault["seconds"])
            else:
                self.send(self.client, data[:self.fault["keep"]])
                self.entry["down"] += min(len(data), self.fault["keep"])
                self.teardown(reset=self.fault["reset"])
                raise Ended()
        self.send(self.client, data)
        self.entry["down"] += len(data)


class Listener:
    """One accepting port. It can stop listening for a while, so that connecting is refused."""

    def __init__(self, relay, port):
        self.relay = relay
        self.sock = None
        self.port = port
        self.open()

    def open(self):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", self.port))
        sock.listen(128)
        self.port = sock.getsockname()[1]
        self.sock = sock
        threading.Thread(target=self.accept_loop, args=(sock,), daemon=True).start()

    def close(self):
        sock, self.sock = self.sock, None
        if sock is not None:
            sock.shutdown(socket.SHUT_RDWR)
            sock.close()

    def accept_loop(self, sock):
        while True:
            try:
                client, _ = sock.accept()
            except OSError:
                return
            self.relay.accepted(self.port, client)


class Tag:
    def __init__(self, name, size, faults):
        self.name = name
        self.size = size
        self.faults = faults
        self.next_index = 0
        self.live = set()
        self.entries = []
        self.refused = False


class Relay:
    def __init__(self, arguments):
        host, _, port = arguments.target.rpartition(":")
        self.target = (host, int(port))
        self.seed = arguments.seed
        self.rate = arguments.fault_rate
        self.kinds = arguments.kinds
        self.log = open(arguments.log, "a", encoding="utf-8") if arguments.log else None
        self.lock = threading.Condition()
        self.listeners = {}
        self.tags = {}
        for requested in arguments.listen:
            listener = Listener(self, requested)
            self.listeners[listener.port] = listener
            self.tags[listener.port] = Tag(str(listener.port), 0, True)

    def accepted(self, port, client):
        with self.lock:
            tag = self.tags[port]
            index = tag.next_index
            tag.next_index += 1
            fault = draw_fault(self.seed, tag.name, index, tag.size, self.rate, self.kinds) if tag.faults else None
            connection = Connection(self, client, port, tag, index, fault)
            tag.live.add(connection)
        threading.Thread(target=connection.run, daemon=True).start()

    def connection_ended(self, connection):
        self.write_log(connection.entry)
        with self.lock:
            connection.tag.entries.append(connection.entry)
            connection.tag.live.discard(connection)
            self.lock.notify_all()

    def write_log(self, entry):
        if self.log is None:
            return
        with self.lock:
            self.log.write(json.dumps(entry, ensure_ascii=False) + "\n")
            self.log.flush()

    # --- control ------------------------------------------------------------------------------

    def assign(self, port, name, size, faults):
        listener = self.listeners[port]
        tag = Tag(name, size, faults)
        first = draw_fault(self.seed, name, 0, size, self.rate, self.kinds) if faults else None
        with self.lock:
            self.tags[port] = tag
            if first is not None and first["kind"] == "refuse":
                tag.refused = True
                tag.next_index = 1
                listener.close()
        return {"ok": True, "refused": tag.refused}

    def drain(self, port, timeout):
        with self.lock:
            tag = self.tags[port]
            self.lock.wait_for(lambda: not tag.live, timeout=timeout)
            lingering = list(tag.live)
        if lingering:
            # The client is gone and the connection lingers: end it as a reset would.
            for connection in lingering:
                connection.teardown(reset=True)
            with self.lock:
                self.lock.wait_for(lambda: not tag.live, timeout=5)
        if tag.refused:
            self.listeners[port].open()
            entry = {"tag": tag.name, "port": port, "index": 0, "fault": {"kind": "refuse"},
                     "struck": True, "struck_time": None, "phase": "connect", "accepted": None,
                     "ended": time.time(), "last_up": None, "up": 0, "down": 0, "error": None}
            self.write_log(entry)
            tag.entries.insert(0, entry)
        with self.lock:
            self.tags[port] = Tag(str(port), 0, True)
        return {"ok": True, "lingering": len(lingering), "connections": tag.entries}

    def handle(self, request):
        op = request.get("op")
        if op == "assign":
            return self.assign(int(request["port"]), str(request["tag"]), int(request.get("size", 0)),
                               bool(request.get("faults", True)))
        if op == "drain":
            return self.drain(int(request["port"]), float(request.get("timeout", 30)))
        if op == "ports":
            return {"ok": True, "ports": sorted(self.listeners)}
        return {"ok": False, "error": "unknown op %r" % op}

    def serve_control(self, path):
        if os.path.exists(path):
            os.unlink(path)
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        os.chmod(path, 0o600)
        server.listen(16)
        threading.Thread(target=self.control_loop, args=(server,), daemon=True).start()

    def control_loop(self, server):
        while True:
            peer, _ = server.accept()
            threading.Thread(target=self.control_session, args=(peer,), daemon=True).start()

    def control_session(self, peer):
        with peer, peer.makefile("rwb") as stream:
            for line in stream:
                try:
                    answer = self.handle(json.loads(line))
                except (ValueError, KeyError) as error:
                    answer = {"ok": False, "error": str(error)}
                stream.write((json.dumps(answer, ensure_ascii=False) + "\n").encode())
                stream.flush()


def loopback(host):
    return host in ("localhost", "::1") or host.startswith("127.")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--target", required=True)
    parser.add_argument("--listen", type=int, action="append", default=[])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--fault-rate", type=float, default=0.3)
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--log")
    parser.add_argument("--control")
    arguments = parser.parse_args()
    host, separator, port = arguments.target.rpartition(":")
    if not separator or not port.isdigit() or not loopback(host):
        parser.error("--target must be HOST:PORT on loopback")
    arguments.kinds = [kind for kind in arguments.kinds.split(",") if kind]
    unknown = set(arguments.kinds) - set(KINDS)
    if unknown:
        parser.error("unknown fault kinds: %s" % ", ".join(sorted(unknown)))
    if not arguments.listen:
        arguments.listen = [0]
    return arguments


def main():
    arguments = parse_arguments()
    relay = Relay(arguments)
    if arguments.control:
        relay.serve_control(arguments.control)
    print(json.dumps({"ports": sorted(relay.listeners)}), flush=True)
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    while not stop.wait(1):
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
