#!/usr/bin/env python3
"""The upstream pool after a burst, with the shipped pool settings.

Starts the test upstream and the client (everything through the tunnel) on
loopback, and an origin that sends each connection a 64 KiB blob and ends.
Then:

  idle     the client's RSS warm and idle (one tunnelled fetch made)
  burst    COUNT SOCKS5 CONNECTs at once, each fetching the blob: how many
           arrived whole, how long the burst took, and the most upstream
           connections the client held meanwhile (sampled every 0.1 s)
  after    WAIT seconds later, with no request in between: the client's RSS,
           its upstream connections and its other sockets

One command (release build):

  python3 bench/pool_burst.py [--count 1000] [--wait 125] [--build build/release]

Everything runs on loopback and stops by itself.
"""
import argparse
import asyncio
import hashlib
import json
import os
import shutil
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from inbound_support import blob_burst, raise_descriptor_limit, start_client, start_upstream, upstream_toml  # noqa: E402
from idle_memory import rss_kib, steady_rss  # noqa: E402
from soak import pooled_and_other_descriptors  # noqa: E402

BLOB = hashlib.shake_256(b"velt pool burst").digest(64 * 1024)


# Seconds for all the transfers of a burst together (a hang ends there).
BURST_LIMIT = 300


class PooledPeak:
    """The most upstream connections the client held, sampled every 0.1 s."""

    def __init__(self, pid, upstream_port):
        self.pid, self.port, self.peak = pid, upstream_port, 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                self.peak = max(self.peak, pooled_and_other_descriptors(self.pid, self.port, True)[0])
            except OSError:
                pass
            time.sleep(0.1)

    def done(self):
        self.stop.set()
        self.thread.join(5)
        return self.peak


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build tree with the programs")
    ap.add_argument("--count", type=int, default=1000, help="CONNECTs at once")
    ap.add_argument("--wait", type=int, default=125, help="seconds after the burst before 'after'")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON object")
    args = ap.parse_args()

    raise_descriptor_limit(args.count)
    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    d = tempfile.mkdtemp(prefix="velt-burst-")
    children = []
    try:
        upstream, upstream_port = start_upstream(upstream_bin, os.path.join(d, "certs"))
        children.append(upstream)
        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write(upstream_toml(upstream_port) + '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n')
        client, port = start_client(client_bin, path)[:2]
        children.append(client)
        pid = client.proc.pid

        asyncio.run(blob_burst(port, 1, BLOB, BURST_LIMIT))
        time.sleep(1)
        idle = steady_rss(pid)
        pooled_idle = pooled_and_other_descriptors(pid, upstream_port, True)[0]
        print(f"idle:  RSS {idle / 1024:.1f} MiB, {pooled_idle} upstream connection(s)")

        peak = PooledPeak(pid, upstream_port)
        started = time.monotonic()
        failures = asyncio.run(blob_burst(port, args.count, BLOB, BURST_LIMIT))
        took = time.monotonic() - started
        most = peak.done()
        burst_rss = rss_kib(pid)
        print(f"burst: {args.count - len(failures)} of {args.count} whole in {took:.1f} s, at most {most} upstream "
              f"connection(s), RSS {burst_rss / 1024:.1f} MiB" + (f", failures e.g. {failures[:3]}" if failures else ""))

        time.sleep(args.wait)
        after = steady_rss(pid)
        pooled_after, other_after = pooled_and_other_descriptors(pid, upstream_port, True)
        print(f"after {args.wait} s without a request: RSS {after / 1024:.1f} MiB ({(after - idle) / 1024:+.1f} MiB "
              f"over idle), {pooled_after} upstream connection(s), {other_after} other socket(s)")
        if args.json:
            print(json.dumps({"count": args.count, "whole": args.count - len(failures), "seconds": round(took, 2),
                              "peak_upstream_connections": most, "idle_kib": idle, "burst_kib": burst_rss,
                              "after_kib": after, "after_upstream_connections": pooled_after}))
        return 0 if not failures else 1
    finally:
        for child in children:
            child.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
