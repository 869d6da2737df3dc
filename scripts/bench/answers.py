#!/usr/bin/env python3
"""The answering side of the benchmark sink: an HTTP/1.1 server on a Unix socket behind nginx.

Usage: answers.py SOCKET_PATH

It reads each request body to its end into one reused buffer, keeps none of it, and only then
answers with the fixed S3 reply for the request: the region of a space, an object or part PUT,
the initiation and the completion of a multipart upload, an abort. Signatures are not checked.
nginx in front terminates TLS (HTTP/1.1 and HTTP/2) and streams bodies here as they arrive, so
the body is never stored anywhere and a reply always comes after the body's last byte.
"""

import os
import socketserver
import sys
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs

XML_DECLARATION = '<?xml version="1.0" encoding="UTF-8"?>\n'
NAMESPACE = "http://s3.amazonaws.com/doc/2006-03-01/"
OBJECT_ETAG = '"9e107d9d372bb6826bd81d3542a419d6"'
UPLOAD_ID = "bench-upload-1"
DISCARD_CHUNK = 1024 * 1024


def document(root, content):
    return f'{XML_DECLARATION}<{root} xmlns="{NAMESPACE}">{content}</{root}>'.encode()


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

    def do_PUT(self):
        if self.read_body():
            self.reply(200, b"", {"ETag": OBJECT_ETAG})

    def do_POST(self):
        if not self.read_body():
            return
        space, _, key = self.path.split("?", 1)[0].lstrip("/").partition("/")
        if "uploads" in self.query():
            self.reply(200, document("InitiateMultipartUploadResult",
                                     f"<Bucket>{space}</Bucket><Key>{key}</Key><UploadId>{UPLOAD_ID}</UploadId>"))
        else:
            self.reply(200, document("CompleteMultipartUploadResult",
                                     f"<Location>https://127.0.0.1/{space}/{key}</Location><Bucket>{space}</Bucket>"
                                     f'<Key>{key}</Key><ETag>"3858f62230ac3c915f300c664312c11f-16"</ETag>'))

    def do_DELETE(self):
        if self.read_body():
            self.reply(204, b"")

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
        while left > 0:
            got = self.rfile.readinto(self.discard_buffer[: min(left, DISCARD_CHUNK)])
            if not got:
                self.close_connection = True
                return False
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
