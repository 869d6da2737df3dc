#!/usr/bin/env python3
"""The fault relay on its own: plain TCP peers on loopback on either side of it, and the bytes
that reach each side counted exactly. The relay only reads TLS record headers, so the client
here writes records of that shape with filler inside.

TARNBECK_TEST_PORT_BASE, when set, makes the relay and the peer listen on that port and the
next one instead of on free ports.
"""

import importlib.util
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "fault-relay.py")
SEED = "relay-test"
SIZE = 4000


def load_relay_module():
    # The scripts directory is the source tree's: no byte code is left in it.
    sys.dont_write_bytecode = True
    spec = importlib.util.spec_from_file_location("fault_relay", SCRIPT)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


relay_module = load_relay_module()


def tls_record(content_type, length):
    return bytes([content_type, 3, 3]) + struct.pack(">H", length) + b"x" * length


# What a client sends: a handshake of HANDSHAKE_BYTES, then application records.
HANDSHAKE = tls_record(22, relay_module.HANDSHAKE_BYTES - 5)
REQUEST = tls_record(23, 500) + tls_record(23, SIZE)


class Upstream:
    """Accepts connections and keeps, per connection, every byte it received and how it ended."""

    def __init__(self, port):
        self.server = socket.create_server(("127.0.0.1", port))
        self.port = self.server.getsockname()[1]
        self.connections = []
        self.lock = threading.Condition()
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            try:
                peer, _ = self.server.accept()
            except OSError:
                return
            record = {"socket": peer, "received": bytearray(), "end": None}
            with self.lock:
                self.connections.append(record)
            threading.Thread(target=self.read, args=(record,), daemon=True).start()

    def read(self, record):
        peer = record["socket"]
        while True:
            try:
                data = peer.recv(65536)
            except ConnectionResetError:
                end = "reset"
                break
            except OSError:
                end = "closed here"
                break
            if not data:
                end = "eof"
                break
            with self.lock:
                record["received"] += data
                self.lock.notify_all()
        with self.lock:
            record["end"] = end
            self.lock.notify_all()

    def wait_for(self, predicate, timeout=10):
        with self.lock:
            return self.lock.wait_for(predicate, timeout=timeout)

    def close(self):
        self.server.close()


class RelayTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        base = os.environ.get("TARNBECK_TEST_PORT_BASE")
        relay_port, upstream_port = (int(base), int(base) + 1) if base else (0, 0)
        cls.upstream = Upstream(upstream_port)
        cls.work = tempfile.mkdtemp(prefix="tarnbeck-relay-test-")
        cls.control = os.path.join(cls.work, "control")
        cls.log = os.path.join(cls.work, "relay.jsonl")
        cls.relay = subprocess.Popen(
            [sys.executable, SCRIPT, "--target", "127.0.0.1:%d" % cls.upstream.port, "--listen", str(relay_port),
             "--seed", SEED, "--fault-rate", "1", "--control", cls.control, "--log", cls.log],
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        cls.port = json.loads(cls.relay.stdout.readline())["ports"][0]

    @classmethod
    def tearDownClass(cls):
        cls.relay.terminate()
        cls.relay.wait(timeout=10)
        cls.upstream.close()

    def call(self, **request):
        with socket.socket(socket.AF_UNIX) as control:
            control.connect(self.control)
            stream = control.makefile("rwb")
            stream.write((json.dumps(request) + "\n").encode())
            stream.flush()
            return json.loads(stream.readline())

    def tag_with(self, kind, accept=lambda fault: True):
        """A tag whose first connection draws `kind` (and passes `accept`), and its fault."""
        for number in range(1000):
            tag = "%s-%d" % (kind, number)
            fault = relay_module.draw_fault(SEED, tag, 0, SIZE, 1.0, relay_module.KINDS)
            if fault and fault["kind"] == kind and accept(fault):
                return tag, fault
        self.fail("no tag draws %s" % kind)

    def connect(self, tag):
        self.assertTrue(self.call(op="assign", port=self.port, tag=tag, size=SIZE)["ok"])
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        self.addCleanup(client.close)
        return client

    def drain(self):
        answer = self.call(op="drain", port=self.port, timeout=10)
        self.assertTrue(answer["ok"])
        return answer["connections"]

    def latest_upstream(self, count_before):
        self.assertTrue(self.upstream.wait_for(lambda: len(self.upstream.connections) > count_before))
        return self.upstream.connections[count_before]

    def read_all(self, client):
        """What the client receives until the end, and how that end came."""
        received = bytearray()
        while True:
            try:
                data = client.recv(65536)
            except ConnectionResetError:
                return bytes(received), "reset"
            if not data:
                return bytes(received), "eof"
            received += data

    def test_the_same_seed_tag_and_index_draw_the_same_fault(self):
        draws = [relay_module.draw_fault("7", "u3", index, 10 ** 6, 0.5, relay_module.KINDS) for index in range(50)]
        self.assertEqual(draws, [relay_module.draw_fault("7", "u3", index, 10 ** 6, 0.5, relay_module.KINDS)
                                 for index in range(50)])
        self.assertNotEqual(draws, [relay_module.draw_fault("8", "u3", index, 10 ** 6, 0.5, relay_module.KINDS)
                                    for index in range(50)])
        self.assertTrue(any(draw is None for draw in draws) and any(draw is not None for draw in draws))
        # Refusal is for a first connection only: later ones have already connected.
        self.assertFalse(any(draw and draw["kind"] == "refuse" for draw in draws[1:]))
        self.assertIsNone(relay_module.draw_fault("7", "u3", 0, 10 ** 6, 0.0, relay_module.KINDS))

    def test_a_reset_or_close_passes_exactly_the_chosen_bytes(self):
        for kind, client_end, upstream_end in (("reset-handshake", "reset", "reset"),
                                               ("reset-headers", "reset", "reset"),
                                               ("reset-body", "reset", "reset"),
                                               ("close", "eof", "eof")):
            with self.subTest(kind=kind):
                tag, fault = self.tag_with(kind)
                before = len(self.upstream.connections)
                client = self.connect(tag)
                client.sendall(HANDSHAKE)
                try:
                    client.sendall(REQUEST)
                except ConnectionResetError:
                    pass
                _, end = self.read_all(client)
                upstream = self.latest_upstream(before)
                self.assertTrue(self.upstream.wait_for(lambda: upstream["end"] is not None))
                self.assertEqual(len(upstream["received"]), fault["at"])
                self.assertEqual(bytes(upstream["received"]), (HANDSHAKE + REQUEST)[:fault["at"]])
                self.assertEqual(upstream["end"], upstream_end)
                self.assertEqual(end, client_end)
                entry, = self.drain()
                self.assertTrue(entry["struck"])
                self.assertEqual(entry["up"], fault["at"])
                self.assertEqual(entry["phase"], "handshake" if kind == "reset-handshake" else "request")

    def test_a_stall_holds_the_clients_bytes_and_drops_them_when_the_client_goes(self):
        tag, fault = self.tag_with("stall-up", lambda fault: fault["seconds"] < 2)
        before = len(self.upstream.connections)
        client = self.connect(tag)
        started = time.monotonic()
        client.sendall(HANDSHAKE + REQUEST)
        upstream = self.latest_upstream(before)
        total = len(HANDSHAKE + REQUEST)
        self.assertTrue(self.upstream.wait_for(lambda: len(upstream["received"]) == total))
        self.assertGreaterEqual(time.monotonic() - started, fault["seconds"])
        self.drain_after_close(client)

        # The same stall, but the client leaves during it: what the relay held never arrives.
        tag, fault = self.tag_with("stall-up", lambda fault: fault["seconds"] == relay_module.LONG_STALL)
        before = len(self.upstream.connections)
        client = self.connect(tag)
        client.sendall(HANDSHAKE + REQUEST)
        upstream = self.latest_upstream(before)
        self.assertTrue(self.upstream.wait_for(lambda: len(upstream["received"]) == fault["at"]))
        time.sleep(0.2)
        client.close()
        self.assertTrue(self.upstream.wait_for(lambda: upstream["end"] is not None, timeout=5))
        self.assertEqual(len(upstream["received"]), fault["at"])
        entry, = self.drain()
        self.assertLess(entry["ended"] - entry["struck_time"], 2)

    def drain_after_close(self, client):
        client.close()
        entry, = self.drain()
        self.assertTrue(entry["struck"])

    def connect_and_send(self, tag, data):
        """Connects under tag and sends data, which the upstream side then holds whole."""
        before = len(self.upstream.connections)
        client = self.connect(tag)
        client.sendall(data)
        upstream = self.latest_upstream(before)
        self.assertTrue(self.upstream.wait_for(lambda: len(upstream["received"]) == len(data)))
        return client, upstream

    def test_an_answer_is_cut_after_its_first_bytes(self):
        tag, fault = self.tag_with("answer-close", lambda fault: fault["after"] <= len(HANDSHAKE + REQUEST))
        client, upstream = self.connect_and_send(tag, HANDSHAKE + REQUEST)
        time.sleep(0.05)
        upstream["socket"].sendall(tls_record(23, 1000))
        received, end = self.read_all(client)
        self.assertEqual(received, tls_record(23, 1000)[:fault["keep"]])
        self.assertEqual(end, "reset" if fault["reset"] else "eof")
        entry, = self.drain()
        self.assertTrue(entry["struck"])

    def test_server_data_during_the_handshake_is_no_answer(self):
        # A handshake longer than usual (a large certificate, say) goes past the byte offset.
        handshake = HANDSHAKE + tls_record(22, 3000)
        tag, _ = self.tag_with("answer-close", lambda fault: fault["after"] <= len(handshake))
        client, upstream = self.connect_and_send(tag, handshake)
        time.sleep(0.05)
        server_hello = tls_record(22, 300)
        upstream["socket"].sendall(server_hello)
        client.settimeout(5)
        self.assertEqual(client.recv(65536), server_hello)
        client.close()
        entry, = self.drain()
        self.assertFalse(entry["struck"])

    def test_a_window_update_after_a_wait_is_no_answer(self):
        tag, fault = self.tag_with("answer-close", lambda fault: fault["after"] <= len(HANDSHAKE + REQUEST))
        client, upstream = self.connect_and_send(tag, HANDSHAKE + REQUEST)
        time.sleep(0.05)
        window_updates = tls_record(23, 37) * 2
        upstream["socket"].sendall(window_updates)
        client.settimeout(5)
        received = b""
        while len(received) < len(window_updates):
            received += client.recv(65536)
        self.assertEqual(received, window_updates)
        time.sleep(0.05)
        upstream["socket"].sendall(tls_record(23, 300))
        received, _ = self.read_all(client)
        self.assertEqual(received, tls_record(23, 300)[:fault["keep"]])
        self.drain()

    def test_a_refused_tag_cannot_connect_until_it_is_drained(self):
        tag, _ = self.tag_with("refuse")
        self.assertEqual(self.call(op="assign", port=self.port, tag=tag, size=SIZE),
                         {"ok": True, "refused": True})
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", self.port), timeout=5)
        entry, = self.drain()
        self.assertEqual(entry["fault"], {"kind": "refuse"})
        before = len(self.upstream.connections)
        with socket.create_connection(("127.0.0.1", self.port), timeout=5):
            pass
        self.drain()
        # It reached the service, and has ended there too, so that no later test takes it for one
        # of its own.
        upstream = self.latest_upstream(before)
        self.assertTrue(self.upstream.wait_for(lambda: upstream["end"] is not None))

    def test_a_paced_connection_keeps_to_its_rate(self):
        tag, fault = self.tag_with("pace")
        before = len(self.upstream.connections)
        client = self.connect(tag)
        body = HANDSHAKE + tls_record(23, 16000) * (fault["rate"] // 32000 + 1)
        started = time.monotonic()
        client.sendall(body)
        upstream = self.latest_upstream(before)
        self.assertTrue(self.upstream.wait_for(lambda: len(upstream["received"]) == len(body), timeout=30))
        self.assertGreaterEqual(time.monotonic() - started, 0.9 * len(body) / fault["rate"] - 0.1)
        self.drain_after_close(client)

    def test_without_faults_every_byte_passes_both_ways(self):
        self.assertTrue(self.call(op="assign", port=self.port, tag="intact", size=SIZE, faults=False)["ok"])
        before = len(self.upstream.connections)
        client = socket.create_connection(("127.0.0.1", self.port), timeout=10)
        payload = os.urandom(3 * 1024 * 1024)
        client.sendall(payload)
        upstream = self.latest_upstream(before)
        self.assertTrue(self.upstream.wait_for(lambda: len(upstream["received"]) == len(payload)))
        upstream["socket"].sendall(payload[:100000])
        upstream["socket"].shutdown(socket.SHUT_WR)
        received, end = self.read_all(client)
        client.close()
        self.assertEqual((received, end), (payload[:100000], "eof"))
        self.assertEqual(bytes(upstream["received"]), payload)
        entry, = self.drain()
        self.assertIsNone(entry["fault"])
        self.assertEqual((entry["up"], entry["down"]), (len(payload), 100000))
        with open(self.log, encoding="utf-8") as log:
            self.assertIn("intact", [json.loads(line)["tag"] for line in log])


if __name__ == "__main__":
    unittest.main()
