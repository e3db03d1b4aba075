#!/usr/bin/env python3
"""Memory of idle tunnelled connections.

Starts the test upstream and the client (everything through the tunnel) on
loopback and an origin that accepts connections and keeps them silent. Then
opens COUNT SOCKS5 CONNECTs through the client, leaves them idle, closes them
all and waits for the client to let go of them. Prints the client's RSS:

  before  the client warm (its pool connected, --warm connections made at
          once and closed: one by default)
  idle    with COUNT idle tunnelled connections open
  after   once they are all closed and the client's sockets for them are gone
          (the pool keeps the upstream connections it opened for the burst
          until it is next asked for one after its idle timeout; their number
          is printed; with --pool-idle-secs the script waits that long and
          makes one more connection, so they are gone)

with the cost per idle connection ((idle - before) / COUNT) and the share of
that growth still held after the close. One command (release build):

  python3 bench/idle_memory.py [--count 1000] [--build build/release]
Everything runs on loopback and stops by itself.
"""
import argparse
import concurrent.futures
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
sys.path.insert(0, os.path.join(ROOT, "bench"))

from inbound_support import start_client, start_upstream, upstream_toml  # noqa: E402
from compare import socks_connect  # noqa: E402
from soak import pooled_and_other_descriptors  # noqa: E402


class SilentOrigin:
    """Accepts connections and holds them without a byte either way."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4096)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.lock = threading.Lock()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.held.append(conn)

    def count(self):
        with self.lock:
            return len(self.held)

    def drop_closed(self):
        """Closes every accepted socket."""
        with self.lock:
            for c in self.held:
                c.close()
            self.held = []


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def descriptors(pid, upstream_port):
    """(pooled upstream connections, every other socket): the pool keeps its
    connections until they have been idle for its timeout. Sockets only, not
    every descriptor as soak.py counts: the worker threads open their event
    descriptors on first use, which the burst itself brings about."""
    return pooled_and_other_descriptors(pid, upstream_port, sockets_only=True)


def steady_rss(pid, limit=10.0):
    """RSS once two samples half a second apart agree within 1% (bounded)."""
    deadline = time.monotonic() + limit
    last = rss_kib(pid)
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = rss_kib(pid)
        if abs(now - last) <= last / 100:
            return now
        last = now
    return last


def wait_for(predicate, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build tree with the programs")
    ap.add_argument("--count", type=int, default=1000, help="idle connections")
    ap.add_argument("--streams-per-conn", type=int, default=64, help="pool_max_streams_per_conn")
    ap.add_argument("--pool-max", type=int, default=20, help="pool_max_size")
    ap.add_argument("--pool-idle-secs", type=int, default=None,
                    help="pool_idle_timeout_secs; when given, 'after' waits out the timeout and makes one "
                         "more connection, which has the pool drop the connections it opened for the burst")
    ap.add_argument("--warm", type=int, default=1,
                    help="tunnelled connections made at once and closed before 'before' is taken")
    ap.add_argument("--rounds", type=int, default=1, help="open and close the connections this many times")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON object")
    args = ap.parse_args()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, max(soft, 4 * args.count + 256))
    resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    if want < 2 * args.count + 64:
        print(f"descriptor limit {want} is too low for {args.count} connections", file=sys.stderr)
        return 1

    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    d = tempfile.mkdtemp(prefix="velt-idle-")
    origin = SilentOrigin()
    children = []
    try:
        upstream, upstream_port = start_upstream(upstream_bin, os.path.join(d, "certs"))
        children.append(upstream)
        config = upstream_toml(upstream_port).replace(
            "\n[[upstreams]]",
            f"pool_max_size = {args.pool_max}\npool_max_streams_per_conn = {args.streams_per_conn}\n"
            + (f"pool_idle_timeout_secs = {args.pool_idle_secs}\n" if args.pool_idle_secs is not None else "")
            + "\n[[upstreams]]", 1)
        config += '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n'
        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write(config)
        client, port = start_client(client_bin, path)[:2]
        children.append(client)
        pid = client.proc.pid

        # Warm: WARM tunnelled connections made at once and closed (one by
        # default; enough of them, and every worker thread has served one).
        with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
            warm = list(pool.map(lambda _: socks_connect(port, origin.port), range(args.warm)))
        wait_for(lambda: origin.count() >= args.warm, 10)
        for s in warm:
            s.close()
        time.sleep(1.0)
        origin.drop_closed()
        pooled_before, other_before = descriptors(pid, upstream_port)
        before = steady_rss(pid)
        figures = {"count": args.count, "before_kib": before, "rounds": []}
        print(f"client RSS before: {before / 1024:.1f} MiB ({pooled_before} pooled upstream connections, "
              f"{other_before} other sockets)")

        for r in range(args.rounds):
            with concurrent.futures.ThreadPoolExecutor(max_workers=32) as pool:
                socks = list(pool.map(lambda _: socks_connect(port, origin.port), range(args.count)))
            if not wait_for(lambda: origin.count() >= args.count, 30):
                print(f"only {origin.count()} of {args.count} connections reached the origin", file=sys.stderr)
                return 1
            idle = steady_rss(pid)
            pooled_idle, other_idle = descriptors(pid, upstream_port)
            # Both ends close, as a finished exchange does.
            for s in socks:
                s.close()
            socks = []
            origin.drop_closed()
            back = wait_for(lambda: descriptors(pid, upstream_port)[1] <= other_before, 60)
            if args.pool_idle_secs is not None:
                # The pool drops the connections idle past its timeout when it
                # is next asked for one: wait out the timeout, then make one
                # tunnelled connection, as the next user of the client would.
                time.sleep(args.pool_idle_secs + 1)
                socks_connect(port, origin.port).close()
                wait_for(lambda: origin.count() >= 1, 10)
                origin.drop_closed()
                wait_for(lambda: all(a <= b for a, b in zip(descriptors(pid, upstream_port),
                                                             (pooled_before, other_before))), 30)
            pooled_after, other_after = descriptors(pid, upstream_port)
            after = steady_rss(pid)
            per_conn = (idle - before) / args.count
            held = (after - before) / max(1, idle - before)
            round_figures = {"idle_kib": idle, "after_kib": after, "per_connection_kib": round(per_conn, 1),
                             "after_over_before": round(after / before, 3), "growth_held": round(held, 3),
                             "pooled_idle": pooled_idle, "pooled_after": pooled_after,
                             "other_descriptors_idle": other_idle, "other_descriptors_after": other_after}
            figures["rounds"].append(round_figures)
            print(f"round {r + 1}: with {args.count} idle: {idle / 1024:.1f} MiB ({per_conn:.1f} KiB each, "
                  f"{pooled_idle} pooled upstream connections); after close: {after / 1024:.1f} MiB "
                  f"({after / before:.2f} x before, {100 * held:.0f}% of the growth held, {pooled_after} pooled)"
                  + ("" if back else "; its sockets did not all close"))
        if args.json:
            print(json.dumps(figures))
        return 0
    finally:
        for c in children:
            c.stop()
        subprocess.run(["rm", "-rf", d])


if __name__ == "__main__":
    sys.exit(main())
