#!/usr/bin/env python3
"""A default upstream that goes silent mid-transfer, with a fallback.

Starts two test upstreams ("main", the default, and "spare", the fallback)
and the client (everything through the tunnel, shipped pool settings) on
loopback. Runs DOWNLOADS downloads and UPLOADS uploads through "main", then
stops "main" (SIGSTOP: it neither answers nor closes its connections, as a
server behind a black hole looks to the client) for STOP seconds, and starts
it again. Meanwhile a new tunnelled fetch starts every PROBE_EVERY seconds.

Prints:
  - how each transfer in flight ended (reset or orderly) and when, counted
    from the stop;
  - each fetch: when it started, how long it took, and whether it came back
    whole;
  - the circuit breaker lines, the fallback lines, and the client's new
    connections to "main" after it runs again, with the time from the
    breaker's reopening (30 s after its last trip) to the first of them.

One command (release build):

  python3 bench/upstream_blackout.py [--stop 60] [--build build/release]

Everything runs on loopback and stops by itself.
"""
import argparse
import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from inbound_support import UUID, TcpOrigin, paced_sender, socks_connect, start_client, start_upstream  # noqa: E402

HELLO = os.urandom(32 * 1024)


def sink(conn):
    while conn.recv(1 << 16):
        pass


def hello(conn):
    conn.sendall(HELLO)
    conn.shutdown(socket.SHUT_WR)
    conn.settimeout(30)
    try:
        conn.recv(1)
    except OSError:
        pass


class Log:
    """The client's standard error lines, each with the time it was seen."""

    def __init__(self, child):
        self.child, self.lines, self.seen = child, [], 0
        self.stop = threading.Event()
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while not self.stop.is_set():
            lines = self.child.stderr_lines()
            now = time.monotonic()
            for l in lines[self.seen:]:
                self.lines.append((now, l))
            self.seen = len(lines)
            time.sleep(0.02)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build tree with the programs")
    ap.add_argument("--stop", type=float, default=60, help="seconds the default upstream stays stopped")
    ap.add_argument("--after", type=float, default=75, help="seconds watched after it runs again")
    ap.add_argument("--downloads", type=int, default=20)
    ap.add_argument("--uploads", type=int, default=4)
    ap.add_argument("--probe-every", type=float, default=2.0)
    args = ap.parse_args()

    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    d = tempfile.mkdtemp(prefix="velt-blackout-")
    children, origins = [], []
    main_up = None
    try:
        main_up, main_port = start_upstream(upstream_bin, os.path.join(d, "certs-main"))
        children.append(main_up)
        spare, spare_port = start_upstream(upstream_bin, os.path.join(d, "certs-spare"))
        children.append(spare)
        entries = "".join(f'[[upstreams]]\nid = "{n}"\nserver = "127.0.0.1:{p}"\nsni = "localhost"\nuuid = "{UUID}"\n\n'
                          for n, p in (("main", main_port), ("spare", spare_port)))
        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write('mixed_listen = "127.0.0.1:0"\ndefault_upstream = "main"\nfallback_upstream = "spare"\n\n' +
                    entries + '[routing]\ndefault_action = { kind = "proxy", upstream = "main" }\n')
        client, port = start_client(client_bin, path)[:2]
        children.append(client)
        log = Log(client)
        down, up, greet = TcpOrigin(paced_sender(0.02, 600)), TcpOrigin(sink), TcpOrigin(hello)
        origins += [down, up, greet]

        ends = {}
        lock = threading.Lock()

        def note(name, kind):
            with lock:
                ends.setdefault(name, (kind, time.monotonic()))

        def download(i, sock):
            sock.settimeout(args.stop + args.after + 60)
            try:
                while sock.recv(1 << 16):
                    pass
                note(f"download {i}", "orderly")
            except ConnectionResetError:
                note(f"download {i}", "reset")
            except OSError as e:
                note(f"download {i}", type(e).__name__)

        def upload(i, sock):
            chunk = os.urandom(16384)
            sock.settimeout(args.stop + args.after + 60)
            try:
                while True:
                    sock.sendall(chunk)
                    time.sleep(0.01)
            except (ConnectionResetError, BrokenPipeError):
                note(f"upload {i}", "reset")
            except OSError as e:
                note(f"upload {i}", type(e).__name__)

        transfers = [threading.Thread(target=download, args=(i, socks_connect(port, down.port, 30)), daemon=True)
                     for i in range(args.downloads)]
        transfers += [threading.Thread(target=upload, args=(i, socks_connect(port, up.port, 30)), daemon=True)
                      for i in range(args.uploads)]
        for t in transfers:
            t.start()
        time.sleep(3)

        probes = []

        def probe(started):
            try:
                s = socks_connect(port, greet.port, 120)
                s.settimeout(120)
                got = b""
                while True:
                    chunk = s.recv(1 << 16)
                    if not chunk:
                        break
                    got += chunk
                s.close()
                result = "whole" if got == HELLO else f"{len(got)} bytes"
            except ConnectionResetError:
                result = "reset"
            except OSError as e:
                result = type(e).__name__
            with lock:
                probes.append((started, time.monotonic() - started, result))

        os.kill(main_up.proc.pid, signal.SIGSTOP)
        stopped = time.monotonic()
        resumed = None
        end = stopped + args.stop + args.after
        next_probe = stopped + 1
        while time.monotonic() < end:
            now = time.monotonic()
            if resumed is None and now >= stopped + args.stop:
                os.kill(main_up.proc.pid, signal.SIGCONT)
                resumed = now
            if now >= next_probe:
                threading.Thread(target=probe, args=(now,), daemon=True).start()
                next_probe += args.probe_every
            time.sleep(0.05)
        time.sleep(2)
        log.stop.set()

        def at(t):
            return f"{t - stopped:6.1f} s"

        print(f"default upstream stopped at 0.0 s, running again at {at(resumed)}")
        with lock:
            kinds = {}
            for name, (kind, t) in ends.items():
                kinds.setdefault(kind, []).append(t - stopped)
            print(f"transfers in flight: {len(transfers)}; ended: " +
                  ", ".join(f"{len(v)} {k} (from {min(v):.1f} s to {max(v):.1f} s)" for k, v in kinds.items()) +
                  (f"; {len(transfers) - len(ends)} never ended" if len(ends) < len(transfers) else ""))
            for started, took, result in sorted(probes):
                print(f"  fetch started {at(started)}: {result} after {took:.1f} s")
        trips = [t for t, l in log.lines if "circuit breaker tripped" in l]
        for t, l in log.lines:
            if ("circuit breaker" in l or "fallback" in l or "heartbeat" in l or " connected to " in l or
                    "acquire failed" in l):
                print(f"  {at(t)} {l}")
        main_after = [t for t, l in log.lines if t >= resumed and l.startswith("upstream `main`: ") and
                      " connected to " in l]
        if trips and main_after:
            reopened = max(t for t in trips if t <= main_after[0]) + 30
            print(f"breaker last tripped at {at(reopened - 30)}, reopened at {at(reopened)}; first new connection "
                  f"to the default upstream at {at(main_after[0])} ({main_after[0] - max(reopened, resumed):+.1f} s "
                  f"after the later of the reopening and the restart)")
        elif main_after:
            print(f"first new connection to the default upstream at {at(main_after[0])} "
                  f"({main_after[0] - resumed:+.1f} s after the restart; no breaker trip seen)")
        return 0
    finally:
        if main_up is not None and main_up.proc.poll() is None:
            os.kill(main_up.proc.pid, signal.SIGCONT)
        for o in origins:
            o.close()
        for child in children:
            child.stop()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
