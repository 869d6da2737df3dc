#!/usr/bin/python3
"""An HTTPS service on loopback that speaks HTTP/2 and HTTP/1.1 (chosen through ALPN), for the
end-to-end tests of how the tool takes an answer that comes before its request body has ended.

GET answers a region lookup. PUT is answered once --answer-after body bytes have arrived (or
at the end of the body, if that comes first): with 200 and an empty body, or with --status and
an error document. Over HTTP/2 the answer may then be followed by RST_STREAM(NO_ERROR), as a
service that wants no more of the body may send (--reset), or the stream's window may stay shut
from then on (--shut-window). The location document of a GET may come one byte every
--dribble-every seconds, or after --hints interim 103 answers, one every --dribble-every seconds,
each carrying the same field of 1200 bytes: after the first, HPACK sends each as a reference of
one byte to the entry the first one made in the decoder's table. Over HTTP/1.1 the rest of the
body is read and dropped.

Prints {"port": N} on its first line, then one line per request as it ends, fields separated by
tabs: protocol ("h2" or "http/1.1"), method, path, body bytes received, and how it ended ("body
complete", "reset by client", "connection closed"). Runs until SIGTERM.

With --hold-put-answer (HTTP/2 only) a PUT is never answered: once its body has ended, its
connection goes silent, as a path that stalls the answers does, and a HEAD on another connection
is answered with the size and the MD5 ETag of the body that PUT sent.
"""

import argparse
import hashlib
import json
import signal
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings

LOCATION = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
            b'<LocationConstraint xmlns="http://s3.amazonaws.com/doc/2006-03-01/"></LocationConstraint>')
DENIED = (b'<?xml version="1.0" encoding="UTF-8"?>\n'
          b'<Error><Code>AccessDenied</Code><Message>Access Denied.</Message>'
          b'<RequestId>4442587FB7D0A2F9</RequestId></Error>')
REASONS = {200: "OK", 403: "Forbidden"}

output_lock = threading.Lock()
# The body of the latest held PUT, as a HEAD shows it: its size and its MD5.
held_lock = threading.Lock()
held = {"size": 0, "md5": hashlib.md5().hexdigest()}


def emit(line):
    with output_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def answer_for(method, status):
    """The status, header fields and body of the answer to a request."""
    if method == "HEAD":
        with held_lock:
            return 200, [("etag", '"%s"' % held["md5"])], b""
    if method == "GET":
        return 200, [("content-type", "application/xml")], LOCATION
    if status == 200:
        return 200, [("etag", '"9b2cf535f27731c974343645a3985328"')], b""
    return status, [("content-type", "application/xml")], DENIED


class Request:
    def __init__(self, protocol, method, path):
        self.protocol, self.method, self.path = protocol, method, path
        self.received = 0
        self.digest = hashlib.md5()
        self.answered = False
        self.reported = False

    def report(self, end):
        if not self.reported:
            self.reported = True
            emit("\t".join([self.protocol, self.method, self.path, str(self.received), end]))


class Http2Session:
    def __init__(self, sock, options):
        self.sock, self.options = sock, options
        self.connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.requests = {}
        self.silent = False
        # The connection is driven by the reading loop and by the threads that dribble answers.
        self.lock = threading.Lock()

    def run(self):
        self.connection.initiate_connection()
        self.flush()
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                for request in self.requests.values():
                    request.report("connection closed")
                return
            with self.lock:
                for event in self.connection.receive_data(data):
                    self.handle(event)
                self.flush()

    def flush(self):
        pending = self.connection.data_to_send()
        if pending and not self.silent:
            self.sock.sendall(pending)

    def handle(self, event):
        if isinstance(event, h2.events.RequestReceived):
            fields = {name.decode(): value.decode() for name, value in event.headers}
            self.requests[event.stream_id] = Request("h2", fields[":method"], fields[":path"])
            if fields[":method"] in ("GET", "HEAD"):
                self.answer(event.stream_id)
        elif isinstance(event, h2.events.DataReceived):
            request = self.requests[event.stream_id]
            request.received += len(event.data)
            request.digest.update(event.data)
            if not (request.answered and self.options.shut_window):
                self.connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            if (not request.answered and not self.options.hold_put_answer
                    and request.received >= self.options.answer_after):
                self.answer(event.stream_id)
        elif isinstance(event, h2.events.StreamEnded):
            request = self.requests[event.stream_id]
            if self.options.hold_put_answer and request.method == "PUT":
                with held_lock:
                    held.update(size=request.received, md5=request.digest.hexdigest())
                self.silent = True
            elif not request.answered:
                self.answer(event.stream_id)
            request.report("body complete")
        elif isinstance(event, h2.events.StreamReset):
            request = self.requests.get(event.stream_id)
            if request:
                request.report("reset by client")

    def answer(self, stream_id):
        request = self.requests[stream_id]
        request.answered = True
        status, fields, body = answer_for(request.method, self.options.status)
        length = len(body)
        if request.method == "HEAD":
            with held_lock:
                length = held["size"]
        headers = [(":status", str(status)), ("content-length", str(length))] + fields
        if request.method == "GET" and self.options.hints:
            threading.Thread(target=self.hint, args=(stream_id, headers, body), daemon=True).start()
            return
        if request.method == "GET" and self.options.dribble_every:
            self.connection.send_headers(stream_id, headers)
            threading.Thread(target=self.dribble, args=(stream_id, body), daemon=True).start()
            return
        self.connection.send_headers(stream_id, headers, end_stream=not body)
        if body:
            self.connection.send_data(stream_id, body, end_stream=True)
        if request.method == "PUT" and self.options.reset:
            # The answer is complete; the rest of the body is not wanted.
            self.connection.reset_stream(stream_id, error_code=h2.errors.ErrorCodes.NO_ERROR)
            request.report("reset by service")

    def hint(self, stream_id, headers, body):
        hint = [(":status", "103"), ("link", "<https://hint.example/" + "h" * 1179 + ">")]
        for _ in range(self.options.hints):
            with self.lock:
                try:
                    self.connection.send_headers(stream_id, hint)
                    self.flush()
                except (h2.exceptions.ProtocolError, OSError):
                    return  # the client has reset the stream or closed the connection
            time.sleep(self.options.dribble_every)
        with self.lock:
            try:
                self.connection.send_headers(stream_id, headers)
                self.connection.send_data(stream_id, body, end_stream=True)
                self.flush()
            except (h2.exceptions.ProtocolError, OSError):
                return

    def dribble(self, stream_id, body):
        for index in range(len(body)):
            time.sleep(self.options.dribble_every)
            with self.lock:
                try:
                    last = index == len(body) - 1
                    self.connection.send_data(stream_id, body[index:index + 1], end_stream=last)
                    self.flush()
                except (h2.exceptions.ProtocolError, OSError):
                    return  # the client has reset the stream or closed the connection


class Http1Session:
    def __init__(self, sock, options):
        self.sock, self.options = sock, options
        self.buffer = b""

    def run(self):
        while self.serve_one():
            pass

    def read_more(self):
        try:
            data = self.sock.recv(65536)
        except OSError:
            data = b""
        self.buffer += data
        return bool(data)

    def serve_one(self):
        while b"\r\n\r\n" not in self.buffer:
            if not self.read_more():
                return False
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = lines[0].split(" ", 2)
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value.strip())
        request = Request("http/1.1", method, path)
        while True:
            taken = min(len(self.buffer), length - request.received)
            request.received += taken
            self.buffer = self.buffer[taken:]
            if not request.answered and (request.received >= min(length, self.options.answer_after)):
                self.answer(request)
            if request.received == length:
                request.report("body complete")
                return True
            if not self.read_more():
                request.report("connection closed")
                return False

    def answer(self, request):
        request.answered = True
        status, fields, body = answer_for(request.method, self.options.status)
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\n" % (status, REASONS[status], len(body))
        head += "".join("%s: %s\r\n" % field for field in fields)
        self.sock.sendall(head.encode() + b"\r\n" + body)


def serve(raw, context, options):
    try:
        sock = context.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    session = Http2Session if sock.selected_alpn_protocol() == "h2" else Http1Session
    try:
        session(sock, options).run()
    finally:
        sock.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answer-after", type=int, required=True)
    parser.add_argument("--status", type=int, default=200, choices=sorted(REASONS))
    parser.add_argument("--reset", action="store_true")
    parser.add_argument("--shut-window", action="store_true")
    parser.add_argument("--hold-put-answer", action="store_true")
    parser.add_argument("--dribble-every", type=float, default=0)
    parser.add_argument("--hints", type=int, default=0)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["h2", "http/1.1"])
    listener = socket.create_server(("127.0.0.1", 0))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    emit(json.dumps({"port": listener.getsockname()[1]}))
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context, options), daemon=True).start()


if __name__ == "__main__":
    main()
