#!/usr/bin/env python3
"""Sends one S3 request signed with AWS Signature Version 4 and prints the answer.

A checking aid that needs nothing beyond Python's standard library, so that a
storage service can be examined without the tool under test.

Usage:
  scripts/s3-request.py [options] METHOD PATH

PATH is "/space" or "/space/object", unencoded, optionally followed by a query:
"?acl", "?location", "?uploads", "?uploadId=ID&partNumber=2". Encoding for the
wire and for the signature is done here.

Options (defaults come from the environment that `scripts/local-s3 env` sets):
  --endpoint HOST:PORT   $TARNBECK_ENDPOINT
  --region REGION        $TARNBECK_REGION, else us-east-1
  --access-key KEY       $DO_ACCESS_KEY
  --secret-key KEY       $DO_SECRET_KEY
  --ca-file FILE         $SSL_CERT_FILE, else the system's trusted roots
  --anonymous            send the request unsigned, as anyone on the network may
  -H "Name: value"       an extra request header, signed; repeatable
  --data TEXT            the request body
  --data-file FILE       the request body, read from FILE
  -i, --include          print the response headers after the status line
  -o, --output FILE      write the response body to FILE instead of stdout

Output: "HTTP <status> <reason>", then with -i one "Name: value" line per
response header, then (unless -o) an empty line and the response body as bytes.
Exit status: 0 for a 2xx answer, 1 for any other answer, 2 when no answer came.
"""

import argparse
import datetime
import hashlib
import hmac
import http.client
import os
import ssl
import sys
import urllib.parse

CHUNK_SIZE = 1 << 20
# Characters that S3 leaves unescaped in paths and query components.
UNRESERVED = "-_.~"


def parse_arguments():
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("method")
    parser.add_argument("path")
    parser.add_argument("--endpoint", default=os.environ.get("TARNBECK_ENDPOINT"))
    parser.add_argument("--region", default=os.environ.get("TARNBECK_REGION", "us-east-1"))
    parser.add_argument("--access-key", default=os.environ.get("DO_ACCESS_KEY"))
    parser.add_argument("--secret-key", default=os.environ.get("DO_SECRET_KEY"))
    parser.add_argument("--ca-file", default=os.environ.get("SSL_CERT_FILE"))
    parser.add_argument("--anonymous", action="store_true")
    parser.add_argument("-H", dest="headers", action="append", default=[])
    body = parser.add_mutually_exclusive_group()
    body.add_argument("--data")
    body.add_argument("--data-file")
    parser.add_argument("-i", "--include", action="store_true")
    parser.add_argument("-o", "--output")
    arguments = parser.parse_args()
    for name in ("endpoint",) if arguments.anonymous else ("endpoint", "access_key", "secret_key"):
        if not getattr(arguments, name):
            parser.error("--%s is required (or set it with scripts/local-s3 env)"
                         % name.replace("_", "-"))
    if not arguments.path.startswith("/"):
        parser.error("PATH must start with a slash")
    return arguments


def parse_header(text):
    name, separator, value = text.partition(":")
    if not separator or not name.strip():
        raise SystemExit("s3-request: header %r is not of the form 'Name: value'" % text)
    return name.strip(), value.strip()


def split_target(target):
    """Splits "/space/object?a=1&b" into the path and a list of (key, value)."""
    path, _, query = target.partition("?")
    pairs = []
    for item in filter(None, query.split("&")):
        key, _, value = item.partition("=")
        pairs.append((key, value))
    return path, pairs


def canonical_query(pairs):
    encoded = sorted((urllib.parse.quote(key, safe=UNRESERVED),
                      urllib.parse.quote(value, safe=UNRESERVED)) for key, value in pairs)
    return "&".join("%s=%s" % pair for pair in encoded)


def payload_digest(arguments):
    if arguments.data is not None:
        return hashlib.sha256(arguments.data.encode()).hexdigest()
    digest = hashlib.sha256()
    if arguments.data_file is not None:
        with open(arguments.data_file, "rb") as body:
            for chunk in iter(lambda: body.read(CHUNK_SIZE), b""):
                digest.update(chunk)
    return digest.hexdigest()


def hmac_sha256(key, text):
    return hmac.new(key, text.encode(), hashlib.sha256).digest()


def sign(arguments, method, path, query, headers, payload_hash, now):
    """Adds the X-Amz-Date and Authorization headers of Signature Version 4."""
    amz_date = now.strftime("%Y%m%dT%H%M%SZ")
    day = now.strftime("%Y%m%d")
    headers["x-amz-date"] = amz_date
    headers["x-amz-content-sha256"] = payload_hash

    canonical_headers = {name.lower(): " ".join(value.split()) for name, value in headers.items()}
    signed_names = ";".join(sorted(canonical_headers))
    canonical_request = "\n".join([
        method,
        path,
        query,
        "".join("%s:%s\n" % (name, canonical_headers[name]) for name in sorted(canonical_headers)),
        signed_names,
        payload_hash,
    ])
    scope = "%s/%s/s3/aws4_request" % (day, arguments.region)
    string_to_sign = "\n".join([
        "AWS4-HMAC-SHA256", amz_date, scope,
        hashlib.sha256(canonical_request.encode()).hexdigest(),
    ])
    key = ("AWS4" + arguments.secret_key).encode()
    for part in (day, arguments.region, "s3", "aws4_request"):
        key = hmac_sha256(key, part)
    signature = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()
    headers["Authorization"] = "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
        arguments.access_key, scope, signed_names, signature)


def open_body(arguments):
    if arguments.data is not None:
        return arguments.data.encode(), len(arguments.data.encode())
    if arguments.data_file is not None:
        return open(arguments.data_file, "rb"), os.path.getsize(arguments.data_file)
    return None, 0


def print_answer(response, arguments):
    out = sys.stdout.buffer
    out.write(("HTTP %d %s\n" % (response.status, response.reason)).encode())
    if arguments.include:
        for name, value in response.getheaders():
            out.write(("%s: %s\n" % (name, value)).encode())
    if arguments.output:
        with open(arguments.output, "wb") as target:
            for chunk in iter(lambda: response.read(CHUNK_SIZE), b""):
                target.write(chunk)
    else:
        out.write(b"\n")
        for chunk in iter(lambda: response.read(CHUNK_SIZE), b""):
            out.write(chunk)
    out.flush()


def main():
    arguments = parse_arguments()
    method = arguments.method.upper()
    raw_path, pairs = split_target(arguments.path)
    path = urllib.parse.quote(raw_path, safe=UNRESERVED + "/")
    query = canonical_query(pairs)

    headers = dict(parse_header(text) for text in arguments.headers)
    # The signed host must be exactly the Host header that reaches the service.
    headers["Host"] = arguments.endpoint
    if not arguments.anonymous:
        sign(arguments, method, path, query, headers, payload_digest(arguments),
             datetime.datetime.now(datetime.timezone.utc))

    context = ssl.create_default_context(cafile=arguments.ca_file)
    host, _, port = arguments.endpoint.rpartition(":")
    connection = http.client.HTTPSConnection(host or arguments.endpoint,
                                             int(port) if host else 443, context=context)
    body, length = open_body(arguments)
    if body is not None or method in ("PUT", "POST"):
        headers["Content-Length"] = str(length)
    try:
        connection.request(method, path + ("?" + query if query else ""), body=body,
                           headers=headers, encode_chunked=False)
        response = connection.getresponse()
        print_answer(response, arguments)
    except (OSError, http.client.HTTPException) as error:
        print("s3-request: %s %s: %s" % (method, arguments.path, error), file=sys.stderr)
        return 2
    finally:
        if hasattr(body, "close"):
            body.close()
        connection.close()
    return 0 if 200 <= response.status < 300 else 1


if __name__ == "__main__":
    sys.exit(main())
