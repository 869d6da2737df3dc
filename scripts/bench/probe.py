#!/usr/bin/env python3
"""Prints the time that each of COUNT TCP connection set-ups to HOST PORT takes, in ms, one a line.

Usage: probe.py HOST PORT COUNT

A connection set-up is one round trip (SYN, then SYN-ACK), so over an emulated link this is the
link's round trip, queueing included. The connections are closed at once, before any request.
"""

import socket
import sys
import time

PAUSE = 0.1  # seconds between set-ups, so that the probes themselves load nothing


def main():
    host, port, count = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    for _ in range(count):
        with socket.socket() as connection:
            start = time.monotonic()
            connection.connect((host, port))
            print(f"{(time.monotonic() - start) * 1000:.2f}", flush=True)
        time.sleep(PAUSE)


if __name__ == "__main__":
    main()
