"""The clients of the wide-area benchmark and the services they publish to.

Each client is run as a black box, the way a user runs it: its own configuration in a throwaway
home directory, path-style addressing, the service's throwaway CA, the public-read ACL, and
where it allows it the tool's part size (64 MiB), multipart threshold (64 MiB) and parallelism
(four parts in flight). What each one sends is checked against the requests listed here.

Each client but curl also reads a stream: `cat FILE` is its standard input, and it is told to
read that (`/dev/stdin` for the tool, `-` for awscli and s3cmd, `rclone rcat`). A peer cuts a
stream into its 64 MiB parts as it does a file; how the tool cuts one is its own schedule, so
its part PUTs are counted from the service's log instead of listed here.
"""

import re
from dataclasses import dataclass
from pathlib import Path

MiB = 1024**2
PART = 64 * MiB
# Debian's packages, by path, so that nothing else on PATH of the same name is measured.
AWS, S3CMD, RCLONE = "/usr/bin/aws", "/usr/bin/s3cmd", "/usr/bin/rclone"
RCLONE_REMOTE = "bench"


@dataclass
class Request:
    method: str
    status: int
    protocol: str
    body_bytes: int  # -1 where the service's log does not tell


class SinkRequests:
    """scripts/bench/sink's request log: port, protocol, method, status, Content-Length."""

    pattern = re.compile(r"^\S+ (\S+) (\S+) (\d+) (\S+)$")

    @staticmethod
    def parse(line):
        protocol, method, status, length = SinkRequests.pattern.match(line).groups()
        return Request(method, int(status), protocol, int(length) if length.isdigit() else 0)


# The user agent of the benchmark's own requests that read back and remove what a run stored.
READ_BACK_AGENT = "tarnbeck-bench-read-back"


class AccessLogRequests:
    """nginx's combined access log, as the local S3 service's TLS front writes it. The
    benchmark's own read-back requests are left out."""

    pattern = re.compile(r'"(\S+) \S+ (HTTP/[\d.]+)" (\d+) .*"([^"]*)"$')

    @staticmethod
    def parse(line):
        method, protocol, status, agent = AccessLogRequests.pattern.search(line).groups()
        return None if agent == READ_BACK_AGENT else Request(method, int(status), protocol, -1)


class RequestLog:
    """A service's request log, read from where the last run left it."""

    def __init__(self, path, kind):
        self.path = Path(path)
        self.kind = kind
        self.offset = self.path.stat().st_size if self.path.exists() else 0

    def new_requests(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        complete = data[: data.rfind(b"\n") + 1]
        self.offset += len(complete)
        requests = [self.kind.parse(line) for line in complete.decode().splitlines()]
        return [r for r in requests if r is not None]


@dataclass
class Service:
    name: str  # as the tables show it
    endpoint: str  # 127.0.0.1:PORT
    space: str
    access_key: str
    secret_key: str
    ca_file: str
    log: RequestLog
    stores: bool  # whether it keeps what it is sent (and so can give it back)


def make_homes(work, service):
    """A throwaway home directory per peer, configured for SERVICE. Returns {peer: home}."""
    homes = {}
    for peer in ("aws", "s3cmd", "rclone"):
        home = Path(work) / f"home-{peer}-{service.name.split()[0]}"
        home.mkdir(parents=True, exist_ok=True)
        homes[peer] = home
    aws = homes["aws"] / ".aws"
    aws.mkdir(exist_ok=True)
    (aws / "config").write_text(
        "[default]\nregion = us-east-1\ns3 =\n  addressing_style = path\n  multipart_threshold = 64MB\n"
        "  multipart_chunksize = 64MB\n  max_concurrent_requests = 4\n")
    (aws / "credentials").write_text(
        f"[default]\naws_access_key_id = {service.access_key}\naws_secret_access_key = {service.secret_key}\n")
    (homes["s3cmd"] / ".s3cfg").write_text(
        f"[default]\naccess_key = {service.access_key}\nsecret_key = {service.secret_key}\n"
        f"host_base = {service.endpoint}\nhost_bucket = {service.endpoint}\nuse_https = True\n"
        f"check_ssl_certificate = True\nca_certs_file = {service.ca_file}\nsignature_v2 = False\n"
        "bucket_location = us-east-1\nmultipart_chunk_size_mb = 64\nprogress_meter = False\n")
    (homes["rclone"] / "rclone.conf").write_text(
        f"[{RCLONE_REMOTE}]\ntype = s3\nprovider = Other\naccess_key_id = {service.access_key}\n"
        f"secret_access_key = {service.secret_key}\nendpoint = https://{service.endpoint}\nregion = us-east-1\n"
        "force_path_style = true\nacl = public-read\nchunk_size = 64Mi\nupload_cutoff = 64Mi\n"
        "upload_concurrency = 4\nno_check_bucket = true\n")
    for home in homes.values():
        for path in [home, *home.rglob("*")]:
            path.chmod(0o700 if path.is_dir() else 0o600)
    return homes


def parts(size):
    return -(-size // PART)


def upload_requests(size, multipart):
    """What an upload of SIZE bytes sends: one PUT, or the initiation, the parts and the completion."""
    if not multipart:
        return [("PUT", 200)]
    return [("POST", 200)] + [("PUT", 200)] * parts(size) + [("POST", 200)]


@dataclass
class Invocation:
    commands: list  # (argv, expected stdout), run in parallel
    environment: dict
    requests: list  # (method, status) that the service must log, in any order
    objects: list  # the object names that the run stores
    stdin: object = None  # the file that `cat` pipes into the one command, for a stream
    parts_counted: bool = False  # the part PUTs are not in `requests`: as many as the first run sent


def source(path, stream, name_of_stdin):
    """What a client is told to read, and the file piped into it: the file itself, or for a
    stream NAME_OF_STDIN with the file piped in."""
    return (name_of_stdin, path) if stream else (path, None)


# A long stream from the tool: the region lookup, the initiation and the completion, and
# between them its parts.
TOOL_STREAM_REQUESTS = [("GET", 200), ("POST", 200), ("POST", 200)]


def base_environment(home):
    return {"PATH": "/usr/bin:/bin", "HOME": str(home), "LANG": "C.UTF-8"}


def tarnbeck(tool, service, home, size, path, obj, stream=False):
    expected = (f"Successfully uploaded bytes: {size}\n"
                f"Object available at: https://{service.space}.{service.endpoint}/{obj}\n")
    environment = base_environment(home) | {"DO_ACCESS_KEY": service.access_key,
                                            "DO_SECRET_KEY": service.secret_key,
                                            "SSL_CERT_FILE": service.ca_file}
    argument, stdin = source(path, stream, "/dev/stdin")
    requests = TOOL_STREAM_REQUESTS if stream else [("GET", 200)] + upload_requests(size, size >= PART)
    return Invocation([([tool, service.endpoint, service.space, obj, argument], expected)], environment, requests,
                      [obj], stdin, parts_counted=stream)


def curl_put(service, path, obj):
    return ["curl", "-sS", "--cacert", service.ca_file, "-o", "/dev/null", "-w", r"%{http_code} %{size_upload}\n",
            "-T", path, f"https://{service.endpoint}/{service.space}/{obj}"]


def curl(service, home, size, path, obj):
    """One curl -T; for a small file, after the region lookup that the tool makes, on one connection."""
    if size >= PART:
        return Invocation([(curl_put(service, path, obj), f"200 {size}\n")], base_environment(home),
                          [("PUT", 200)], [obj])
    location = ["curl", "-sS", "--cacert", service.ca_file, "-o", "/dev/null", "-w", r"%{http_code} %{size_upload}\n",
                f"https://{service.endpoint}/{service.space}/?location="]
    return Invocation([(location + ["--next"] + curl_put(service, path, obj)[1:], f"200 0\n200 {size}\n")],
                      base_environment(home), [("GET", 200), ("PUT", 200)], [obj])


def four_curls(service, home, quarters, obj):
    """Four curl -T at once, each of a quarter of the file."""
    names = [f"{obj}-{n}" for n in range(4)]
    return Invocation([(curl_put(service, quarter, name), f"200 {Path(quarter).stat().st_size}\n")
                       for quarter, name in zip(quarters, names)], base_environment(home), [("PUT", 200)] * 4, names)


def aws(service, home, size, path, obj, stream=False):
    environment = base_environment(home) | {"AWS_CA_BUNDLE": service.ca_file, "AWS_EC2_METADATA_DISABLED": "true"}
    argument, stdin = source(path, stream, "-")
    argv = [AWS, "--endpoint-url", f"https://{service.endpoint}", "s3", "cp", argument,
            f"s3://{service.space}/{obj}", "--acl", "public-read", "--only-show-errors"]
    return Invocation([(argv, "")], environment, upload_requests(size, size >= PART), [obj], stdin)


def s3cmd(service, home, size, path, obj, stream=False):
    argument, stdin = source(path, stream, "-")
    argv = [S3CMD, "-c", home / ".s3cfg", "-q", "put", "--acl-public", argument, f"s3://{service.space}/{obj}"]
    # s3cmd sends a file of exactly one chunk in one PUT, and a stream of one chunk as one part.
    return Invocation([(argv, "")], base_environment(home), upload_requests(size, size > PART or stream), [obj],
                      stdin)


def rclone(service, home, size, path, obj, stream=False):
    # A stream: `rcat`, which also says on standard error, unless told to be quiet, how large a
    # stream its chunk size allows.
    command = ["-q", "rcat"] if stream else ["copyto"]
    argv = [RCLONE, "--config", home / "rclone.conf", *command, "--ca-cert", service.ca_file,
            *([] if stream else [path]), f"{RCLONE_REMOTE}:{service.space}/{obj}"]
    # It looks for the object before the upload of a file, and at what it stored after either.
    requests = ([] if stream else [("HEAD", 404)]) + upload_requests(size, size >= PART) + [("HEAD", 200)]
    return Invocation([(argv, "")], base_environment(home), requests, [obj], path if stream else None)
