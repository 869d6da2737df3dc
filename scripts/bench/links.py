"""Emulated wide-area links for the benchmark, in network namespaces made and removed here.

Three namespaces: the client's, the router's and the server's. The router holds two bridges; the
client's veth pair ends on one, the server's on the other, and each bridge also holds a tap
device. `vde_switch --hub` serves one tap and `wirefilter -d MS` joins the switch to the other
tap, so every frame in either direction waits MS milliseconds in wirefilter: the round trip is
twice MS. (The kernel here has no netem; wirefilter delays real packets, it does not split TCP.)
The bandwidth is a tbf queueing discipline on the client side's tap, ahead of the delay, so
that the emulator never sees more than the link's rate.

The services listen on 127.0.0.1 inside the server's namespace, as they do on the host, so
their certificates (made for 127.0.0.1) fit unchanged: the client's namespace has no loopback
address of its own and routes 127.0.0.1 over its veth, and both ends accept loopback addresses
on the wire (route_localnet). The addresses of the veth pair are in 198.18.0.0/15, the range set
aside for benchmarks; nothing leaves the namespaces.
"""

import json
import statistics
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

CLIENT, ROUTER, SERVER = "tbk-bench-client", "tbk-bench-router", "tbk-bench-server"
CLIENT_ADDRESS, SERVER_ADDRESS = "198.18.0.1", "198.18.0.2"
# The port of the link-rate measurement's iperf3 server, inside the server's namespace.
IPERF_PORT = 10998
PROBE = Path(__file__).resolve().parent / "probe.py"


@dataclass
class LinkSpec:
    name: str
    rate_mbit: int  # the tbf rate
    one_way_ms: int  # wirefilter's delay, in each direction
    sizes: tuple  # the file sizes measured over it
    stream_sizes: tuple = ()  # the stream sizes, each next to the same file
    stream_services: tuple = ()  # the services that the streams go to


@dataclass
class LinkFigures:
    idle_rtt_ms: float
    loaded_rtt_ms: float
    one_stream_mbit: float
    four_streams_mbit: float
    frames_in: int  # into the emulator, towards the server, during the four-stream measurement
    frames_lost: int

    @property
    def rate_mib_s(self):
        """The link rate that the targets compare with: four TCP streams together."""
        return self.four_streams_mbit * 1e6 / 8 / 2**20


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


def in_namespace(name, argv):
    """argv run in the network namespace NAME, and in every other respect as it is here."""
    return ["nsenter", f"--net=/run/netns/{name}", *[str(a) for a in argv]]


def remove_namespaces():
    present = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True, check=True).stdout.split()
    for name in (CLIENT, ROUTER, SERVER):
        if name in present:
            ip("netns", "delete", name)


class EmulatedLink:
    """The namespaces and the emulator of one link, from `with` to its end."""

    def __init__(self, spec, state):
        self.spec = spec
        self.state = Path(state)
        self.emulator = []

    def __enter__(self):
        self.state.mkdir(parents=True, exist_ok=True)
        remove_namespaces()  # left by a run that was killed
        try:
            self.make_namespaces()
            self.start_emulator()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exception):
        for process in self.emulator:
            process.terminate()
            process.wait()
        self.emulator = []
        remove_namespaces()

    def make_namespaces(self):
        for name in (CLIENT, ROUTER, SERVER):
            ip("netns", "add", name)
            ip("-n", name, "link", "set", "lo", "up")
        ip("link", "add", "c0", "netns", CLIENT, "type", "veth", "peer", "name", "rc", "netns", ROUTER)
        ip("link", "add", "s0", "netns", SERVER, "type", "veth", "peer", "name", "rs", "netns", ROUTER)
        for tap, bridge, port in (("tc", "brc", "rc"), ("ts", "brs", "rs")):
            ip("-n", ROUTER, "tuntap", "add", "dev", tap, "mode", "tap")
            ip("-n", ROUTER, "link", "add", bridge, "type", "bridge")
            for device in (tap, port):
                ip("-n", ROUTER, "link", "set", device, "master", bridge)
            for device in (tap, port, bridge):
                ip("-n", ROUTER, "link", "set", device, "up")
            # The emulator reads a tap in bursts; a longer queue than the default 1000 frames
            # keeps a burst from being dropped before it gets there.
            ip("-n", ROUTER, "link", "set", tap, "txqueuelen", "10000")
        for name, device, address in ((CLIENT, "c0", CLIENT_ADDRESS), (SERVER, "s0", SERVER_ADDRESS)):
            ip("-n", name, "addr", "add", f"{address}/24", "dev", device)
            ip("-n", name, "link", "set", device, "up")
            subprocess.run(in_namespace(name, ["sysctl", "-q", "-w", "net.ipv4.conf.all.route_localnet=1",
                                               f"net.ipv4.conf.{device}.route_localnet=1"]), check=True)
        ip("-n", CLIENT, "addr", "del", "127.0.0.1/8", "dev", "lo")
        ip("-n", CLIENT, "route", "add", "127.0.0.1/32", "via", SERVER_ADDRESS, "dev", "c0")
        # The queue holds at most 40 ms of the link's rate, as a router's buffer would.
        subprocess.run(["tc", "-n", ROUTER, "qdisc", "add", "dev", "tc", "root", "tbf", "rate",
                        f"{self.spec.rate_mbit}mbit", "burst", "32kb", "latency", "40ms"], check=True)

    def start_emulator(self):
        switch = self.state / "switch"
        log = open(self.state / "emulator.log", "w")
        # Both read commands from standard input and end at its end, so each gets a pipe that
        # stays open until it is stopped.
        self.emulator.append(subprocess.Popen(
            in_namespace(ROUTER, ["vde_switch", "--hub", "--tap", "tc", "--sock", switch]),
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))
        deadline = time.monotonic() + 10
        while not (switch / "ctl").exists():
            if time.monotonic() > deadline or self.emulator[0].poll() is not None:
                raise RuntimeError(f"vde_switch did not start; see {self.state / 'emulator.log'}")
            time.sleep(0.05)
        self.emulator.append(subprocess.Popen(
            in_namespace(ROUTER, ["wirefilter", "-v", f"{switch}:tap://ts", "-d", str(self.spec.one_way_ms)]),
            stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT, start_new_session=True))

    def client(self, argv):
        return in_namespace(CLIENT, argv)

    def server(self, argv):
        return in_namespace(SERVER, argv)

    def frames(self, device, direction):
        out = subprocess.run(["ip", "-n", ROUTER, "-s", "-j", "link", "show", device], capture_output=True,
                             text=True, check=True).stdout
        return json.loads(out)[0]["stats64"][direction]["packets"]

    def round_trips(self, port, count):
        """TCP connection set-up times to a listening port of the server, in ms: one round trip each."""
        out = subprocess.run(self.client(["python3", PROBE, "127.0.0.1", port, count]), capture_output=True,
                             text=True, check=True).stdout
        return [float(x) for x in out.split()]

    def tcp_rate(self, streams, seconds, during=None):
        """Mbit/s that STREAMS TCP streams carry to the server together; DURING runs meanwhile."""
        server = subprocess.Popen(self.server(["iperf3", "-s", "-1", "-B", "127.0.0.1", "-p", IPERF_PORT]),
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(0.3)
            client = subprocess.Popen(self.client(["iperf3", "-c", "127.0.0.1", "-p", IPERF_PORT, "-J", "-t",
                                                   seconds, "-P", streams]), stdout=subprocess.PIPE, text=True)
            result = during() if during else None
            out, _ = client.communicate()
        finally:
            server.wait(timeout=30)
        if client.returncode != 0:
            raise RuntimeError(f"iperf3 over the {self.spec.name} link failed")
        return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 1e6, result

    def measure(self, listening_port):
        """The round trip idle and under the load of four streams, and the rate of one and of four."""
        idle = statistics.median(self.round_trips(listening_port, 10))
        frames_in, frames_out = self.frames("tc", "tx"), self.frames("ts", "rx")

        def loaded_round_trips():
            time.sleep(3)  # past the streams' start-up
            return self.round_trips(listening_port, 20)

        four, loaded = self.tcp_rate(4, 10, loaded_round_trips)
        sent, received = self.frames("tc", "tx") - frames_in, self.frames("ts", "rx") - frames_out
        one, _ = self.tcp_rate(1, 10)
        return LinkFigures(idle, statistics.median(loaded), one, four, sent, max(0, sent - received))
