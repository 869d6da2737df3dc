#!/usr/bin/env python3
"""The answering side of the benchmark sink: an HTTP/1.1 server on a Unix socket behind nginx.

Usage: answers.py SOCKET_PATH

It reads each request body to its end into one reused buffer, keeps none of it, and only then
answers with the fixed S3 reply for the request: the region of a space, an object or part PUT,
the initiation and the completion of a multipart upload, an abort, and "no such object" for a
GET of an object. A HEAD of an object tells the size that its PUT or its completed parts
carried, as clients that look at what they stored expect; no byte of it is kept. Signatures are
not checked. Where TARNBECK_BENCH_MD5_ETAGS=1, the ETag
of a PUT is the MD5 digest of its body, as clients that compare it with their own expect; the
digest costs about a core's worth of bytes per second, so the sink on loopback leaves it out.
nginx in front terminates TLS (HTTP/1.1 and HTTP/2) and streams bodies here as they arrive, so
the body is never stored anywhere and a reply always comes after the body's last byte.
"""

import hashlib
import os
import socketserver
import sys
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs

XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n'
NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/"
OBJECT_ETAG = '"9e107d9d372bb6826bd81d3542a419d6"'
# The form of a multipart object's ETag: no client takes it for the MD5 digest of the object.
COMPLETED_ETAG = '"3858f62230ac3c915f300c664312c11f-16"'
UPLOAD_ID = "bench-upload-1"
DISCARD_CHUNK = 1024 * 1024
MD5_ETAGS = os.environ.get("TARNBECK_BENCH_MD5_ETAGS") == "1"


def document(root, content):
    return f'{XML_DECLARATION}<{root} xmlns="{NAMESPACE}">{content}</{root}>'.encode()


class Sizes:
    """The size and ETag of each object put whole or completed from parts, and the bytes of the
    parts received so far for each object whose multipart upload is open. No body is kept."""

    def __init__(self):
        self.lock = threading.Lock()
        self.stored = {}
        self.open_uploads = {}

    def put(self, path, size, etag):
        with self.lock:
            self.stored[path] = (size, etag)

    def begin(self, path):
        with self.lock:
            self.open_uploads[path] = 0

    def add_part(self, path, size):
        with self.lock:
            self.open_uploads[path] = self.open_uploads.get(path, 0) + size

    def abort(self, path):
        with self.lock:
            self.open_uploads.pop(path, None)

    def complete(self, path):
        with self.lock:
            self.stored[path] = (self.open_uploads.pop(path, 0), COMPLETED_ETAG)

    def find(self, path):
        """The (size, ETag) of a stored object, or None."""
        with self.lock:
            return self.stored.get(path)


SIZES = Sizes()


class Answers(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, as nginx's upstream keepalive expects

    def setup(self):
        super().setup()
        self.discard_buffer = memoryview(bytearray(DISCARD_CHUNK))

    def log_message(self, format, *args):  # nothing is logged; nginx keeps the request log
        pass

    def do_GET(self):
        if not self.read_body():
            return
        if "location" in self.query():
            self.reply(200, document("LocationConstraint", "us-east-1"))
        else:
            self.reply(404, document("Error", "<Code>NoSuchKey</Code>"))

    def do_HEAD(self):
        if not self.read_body():
            return
        stored = SIZES.find(self.object_path())
        # A HEAD answer has headers only; its Content-Length is the object's.
        self.send_response_only(200 if stored else 404)
        self.send_header("Content-Length", str(stored[0] if stored else 0))
        if stored:
            self.send_header("ETag", stored[1])
            self.send_header("Last-Modified", self.date_time_string())
        self.end_headers()

    def do_PUT(self):
        if not self.read_body():
            return
        size = int(self.headers.get("Content-Length", 0))
        etag = f'"{self.digest.hexdigest()}"' if MD5_ETAGS else OBJECT_ETAG
        if "partNumber" in self.query():
            SIZES.add_part(self.object_path(), size)
        else:
            SIZES.put(self.object_path(), size, etag)
        self.reply(200, b"", {"ETag": etag})

    def do_POST(self):
        if not self.read_body():
            return
        space, _, key = self.path.split("?", 1)[0].lstrip("/").partition("/")
        if "uploads" in self.query():
            SIZES.begin(self.object_path())
            self.reply(200, document("InitiateMultipartUploadResult",
                                     f"<Bucket>{space}</Bucket><Key>{key}</Key><UploadId>{UPLOAD_ID}</UploadId>"))
        else:
            SIZES.complete(self.object_path())
            self.reply(200, document("CompleteMultipartUploadResult",
                                     f"<Location>https://127.0.0.1/{space}/{key}</Location><Bucket>{space}</Bucket>"
                                     f"<Key>{key}</Key><ETag>{COMPLETED_ETAG}</ETag>"))

    def do_DELETE(self):
        if self.read_body():
            SIZES.abort(self.object_path())
            self.reply(204, b"")

    def object_path(self):
        return self.path.split("?", 1)[0]

    def query(self):
        return parse_qs(self.path.partition("?")[2], keep_blank_values=True)

    def read_body(self):
        """Reads and drops the declared body. nginx passes bodies on with their length; one
        without (chunked) is refused rather than half read."""
        if "Transfer-Encoding" in self.headers:
            self.reply(411, b"")
            self.close_connection = True
            return False
        left = int(self.headers.get("Content-Length", 0))
        self.digest = hashlib.md5() if MD5_ETAGS else None
        while left > 0:
            got = self.rfile.readinto(self.discard_buffer[: min(left, DISCARD_CHUNK)])
            if not got:
                self.close_connection = True
                return False
            if self.digest is not None:
                self.digest.update(self.discard_buffer[:got])
            left -= got
        return True

    def reply(self, status, body, headers=None):
        self.send_response_only(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if status != 204:
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingUnixStreamServer):
    daemon_threads = True


def main():
    path = sys.argv[1]
    if os.path.exists(path):
        os.unlink(path)
    with Server(path, Answers) as server:
        # nginx's workers run as an unprivileged user, and connecting needs write permission.
        os.chmod(path, 0o666)
        server.serve_forever()


if __name__ == "__main__":
    main()
