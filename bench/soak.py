#!/usr/bin/env python3
"""Soak test of the proxy under load and upstream faults.

Runs the client on the shipped configuration (its upstream pointed at a local
test upstream on a free port, its mixed port on a free port) and an echo
server on loopback, then through SOCKS5:
  - LONG concurrent connections, each sending SIZE random bytes and reading
    them back (both directions at once), checked by SHA-256;
  - SHORT short connections (CONCURRENCY at a time), each a small exchange;
  - meanwhile the upstream is killed with SIGKILL and restarted, twice, and
    stopped with SIGSTOP for PAUSE seconds, then continued.
A transfer either completes with the right bytes, or fails visibly (an error
or a reset). It reports completed and failed transfers, latency percentiles
of the short connections, and the client's RSS and descriptor count before,
at the peak and after. Exits non-zero when a transfer ends "successfully"
with wrong or missing bytes, when RSS after the run exceeds the start by more
than the margin, or when descriptors leak.

  python3 bench/soak.py                    # full run (release build)
  python3 bench/soak.py --short            # about a minute (what CI runs)
  python3 bench/soak.py --build build/asan --short
Everything runs on loopback and stops by itself.
"""
import argparse
import asyncio
import hashlib
import json
import math
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from inbound_support import UUID, Child, start_client  # noqa: E402

CHUNK = 64 * 1024


# ---------------------------------------------------------------- echo server

async def _echo(reader, writer):
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            writer.write(data)
            await writer.drain()
        if writer.can_write_eof():
            writer.write_eof()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def echo_server_main():
    """The echo server, run as its own process so it never competes with the
    load generator for the interpreter."""
    async def serve():
        server = await asyncio.start_server(_echo, "127.0.0.1", 0, backlog=4096)
        print(server.sockets[0].getsockname()[1], flush=True)
        async with server:
            await server.serve_forever()
    asyncio.run(serve())


# ---------------------------------------------------------------- processes

def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Upstream:
    """The test upstream on a fixed port, so a restart comes back where the
    client expects it."""

    def __init__(self, binary, cert_dir):
        self.binary, self.cert_dir, self.port = binary, cert_dir, free_tcp_port()
        self.child = None
        self.start()

    def start(self):
        self.child = Child([self.binary, "--listen", f"127.0.0.1:{self.port}", "--run-seconds", "7200",
                            "--uuid", UUID, "--cert-dir", self.cert_dir])
        line = self.child.next_out()
        if not line or "listening on" not in line:
            raise RuntimeError(f"test upstream did not start: {line!r} {self.child.stderr_lines()}")

    def kill_and_restart(self):
        self.child.proc.send_signal(signal.SIGKILL)
        self.child.proc.wait()
        self.child.stop()
        for _ in range(200):  # the port may take a moment to be free again
            try:
                self.start()
                return
            except RuntimeError:
                time.sleep(0.05)
        raise RuntimeError("test upstream did not come back")

    def signal(self, sig):
        self.child.proc.send_signal(sig)

    def stop(self):
        if self.child:
            self.child.stop()


def client_config(upstream_port, directory):
    """The shipped configuration with the upstream and the mixed port moved
    to the ports of this run."""
    with open(os.path.join(ROOT, "deploy", "velt-client.toml")) as f:
        text = f.read()
    text = text.replace('mixed_listen = "127.0.0.1:1080"', 'mixed_listen = "127.0.0.1:0"')
    text = text.replace('server = "127.0.0.1:8443"', f'server = "127.0.0.1:{upstream_port}"')
    path = os.path.join(directory, "client.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


class Sampler:
    """Samples the client's RSS (KiB) and open descriptors every 0.2 s."""

    def __init__(self, pid):
        self.pid, self.peak_rss, self.peak_fds = pid, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def read(self):
        with open(f"/proc/{self.pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{self.pid}/fd"))

    def _run(self):
        while not self._stop.wait(0.2):
            try:
                rss, fds = self.read()
            except (OSError, StopIteration):
                return
            self.peak_rss, self.peak_fds = max(self.peak_rss, rss), max(self.peak_fds, fds)

    def stop(self):
        self._stop.set()
        self._thread.join()


# ---------------------------------------------------------------- load

class Tally:
    def __init__(self):
        self.completed = 0
        self.failed = {}        # visible failures by reason
        self.wrong = []         # transfers that ended cleanly with wrong or missing bytes
        self.latencies = []     # seconds to the echoed reply, short connections

    def fail(self, reason):
        self.failed[reason] = self.failed.get(reason, 0) + 1


async def socks_connect(mixed_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", mixed_port)
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    await writer.drain()
    choice = await reader.readexactly(2)
    reply = await reader.readexactly(10)
    if choice != b"\x05\x00" or reply[1] != 0:
        writer.close()
        raise ConnectionError(f"socks reply {reply[1]}")
    return reader, writer


def failure_reason(e):
    if isinstance(e, asyncio.TimeoutError):
        return "timeout"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, asyncio.IncompleteReadError):
        return "socks-closed"
    return type(e).__name__


async def long_transfer(i, args, tally):
    payload = hashlib.shake_256(f"soak-{i}".encode()).digest(args.size)
    want = hashlib.sha256(payload).hexdigest()
    got = hashlib.sha256()
    received = 0
    writer = None
    try:
        async with asyncio.timeout(args.transfer_timeout):
            reader, writer = await socks_connect(args.mixed_port, args.echo_port)

            async def send():
                for off in range(0, len(payload), CHUNK):
                    writer.write(payload[off:off + CHUNK])
                    await writer.drain()
                writer.write_eof()

            sender = asyncio.create_task(send())
            try:
                while True:
                    chunk = await reader.read(CHUNK)
                    if not chunk:
                        break
                    got.update(chunk)
                    received += len(chunk)
            finally:
                if not sender.done():
                    sender.cancel()
                try:
                    await sender
                except (asyncio.CancelledError, ConnectionError, OSError):
                    pass
        if received == len(payload) and got.hexdigest() == want:
            tally.completed += 1
        else:
            # The stream ended cleanly, yet the bytes are not what was sent.
            tally.wrong.append({"transfer": i, "received": received, "expected": len(payload)})
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
        tally.fail(failure_reason(e))
    finally:
        if writer:
            writer.close()


async def short_exchange(i, args, tally):
    message = f"short-{i:08d}-".encode() * 8
    writer = None
    try:
        async with asyncio.timeout(args.transfer_timeout):
            started = time.monotonic()
            reader, writer = await socks_connect(args.mixed_port, args.echo_port)
            writer.write(message)
            writer.write_eof()
            await writer.drain()
            echoed = b""
            while True:
                chunk = await reader.read(CHUNK)
                if not chunk:
                    break
                echoed += chunk
            elapsed = time.monotonic() - started
        if echoed == message:
            tally.completed += 1
            tally.latencies.append(elapsed)
        else:
            tally.wrong.append({"short": i, "received": len(echoed), "expected": len(message)})
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, ConnectionError) as e:
        tally.fail(failure_reason(e))
    finally:
        if writer:
            writer.close()


async def bounded(n, concurrency, make):
    sem = asyncio.Semaphore(concurrency)

    async def one(i):
        async with sem:
            await make(i)
    await asyncio.gather(*(one(i) for i in range(n)))


async def faults(args, upstream, log):
    """Two SIGKILL-and-restart rounds and one SIGSTOP pause of the upstream,
    spread over the run."""
    loop = asyncio.get_running_loop()
    await asyncio.sleep(args.fault_gap)
    for round_ in (1, 2):
        log(f"fault: SIGKILL the upstream, restart ({round_}/2)")
        await loop.run_in_executor(None, upstream.kill_and_restart)
        await asyncio.sleep(args.fault_gap)
    log(f"fault: SIGSTOP the upstream for {args.pause} s")
    upstream.signal(signal.SIGSTOP)
    await asyncio.sleep(args.pause)
    upstream.signal(signal.SIGCONT)
    log("fault: SIGCONT the upstream")


async def run_load(args, upstream, log):
    long_tally, short_tally = Tally(), Tally()
    fault_task = asyncio.create_task(faults(args, upstream, log))
    started = time.monotonic()
    await asyncio.gather(
        bounded(args.long, args.long, lambda i: long_transfer(i, args, long_tally)),
        bounded(args.short_count, args.concurrency, lambda i: short_exchange(i, args, short_tally)))
    await fault_task
    # A round after the faults, on a healthy upstream: everything must pass.
    after = Tally()
    await bounded(args.concurrency, args.concurrency, lambda i: short_exchange(i, args, after))
    return long_tally, short_tally, after, time.monotonic() - started


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q / 100 * len(ordered)) - 1)]


def settle(sampler, baseline_fds, limit):
    """Waits (bounded) for the client's descriptors to come back down."""
    deadline = time.monotonic() + limit
    rss, fds = sampler.read()
    while fds > baseline_fds + 4 and time.monotonic() < deadline:
        time.sleep(0.2)
        rss, fds = sampler.read()
    return rss, fds


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--echo-server":
        echo_server_main()
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build tree with the programs")
    ap.add_argument("--short", action="store_true", help="the one-minute version")
    ap.add_argument("--rss-margin-mib", type=float, default=None, help="allowed RSS growth, after vs before")
    ap.add_argument("--fd-margin", type=int, default=8, help="allowed descriptor growth, after vs before")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON object")
    args = ap.parse_args()
    if args.short:
        args.long, args.size, args.short_count, args.concurrency = 100, 1 << 20, 1000, 50
        args.pause, args.fault_gap, args.transfer_timeout = 8, 4, 90
    else:
        args.long, args.size, args.short_count, args.concurrency = 1000, 1 << 20, 10000, 200
        args.pause, args.fault_gap, args.transfer_timeout = 20, 10, 180
    if args.rss_margin_mib is None:
        args.rss_margin_mib = 64 if args.short else 96

    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    for b in (client_bin, upstream_bin):
        if not os.access(b, os.X_OK):
            print(f"soak: {b} is missing; build it first (cmake --preset release && cmake --build --preset release)")
            return 2

    def log(text):
        print(f"[{time.strftime('%H:%M:%S')}] {text}", flush=True)

    directory = tempfile.mkdtemp(prefix="velt-soak-")
    echo = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--echo-server"], stdout=subprocess.PIPE,
                            text=True)
    upstream = client = None
    try:
        args.echo_port = int(echo.stdout.readline())
        upstream = Upstream(upstream_bin, os.path.join(directory, "certs"))
        client, args.mixed_port, _ = start_client(client_bin, client_config(upstream.port, directory))
        sampler = Sampler(client.proc.pid)
        # Warm up: the pool's first connections and the allocator's first arenas.
        warm = Tally()
        asyncio.run(bounded(20, 20, lambda i: short_exchange(i, args, warm)))
        rss_before, fds_before = settle(sampler, 0, 0)
        log(f"client before: RSS {rss_before / 1024:.1f} MiB, {fds_before} descriptors; "
            f"{args.long} x {args.size >> 20} MiB both ways, {args.short_count} short connections")
        long_tally, short_tally, after, seconds = asyncio.run(run_load(args, upstream, log))
        rss_after, fds_after = settle(sampler, fds_before, 30)
        sampler.stop()
        if client.proc.poll() is not None:
            log(f"the client ended during the run: {client.stderr_lines()[-10:]}")
            return 1
    finally:
        for child in (client, upstream):
            if child:
                child.stop()
        echo.kill()
        echo.wait()
        shutil.rmtree(directory, ignore_errors=True)

    lat = short_tally.latencies
    figures = {
        "seconds": round(seconds, 1),
        "long": {"completed": long_tally.completed, "failed": long_tally.failed, "wrong": len(long_tally.wrong)},
        "short": {"completed": short_tally.completed, "failed": short_tally.failed, "wrong": len(short_tally.wrong),
                  "p50_ms": round(percentile(lat, 50) * 1000, 2), "p90_ms": round(percentile(lat, 90) * 1000, 2),
                  "p99_ms": round(percentile(lat, 99) * 1000, 2), "max_ms": round(max(lat, default=0) * 1000, 2)},
        "after_faults": {"completed": after.completed, "of": args.concurrency, "failed": after.failed},
        "rss_mib": {"before": round(rss_before / 1024, 1), "peak": round(sampler.peak_rss / 1024, 1),
                    "after": round(rss_after / 1024, 1)},
        "descriptors": {"before": fds_before, "peak": sampler.peak_fds, "after": fds_after},
    }
    print(f"long transfers:  {long_tally.completed} completed, failed {long_tally.failed}, "
          f"{len(long_tally.wrong)} wrong")
    print(f"short exchanges: {short_tally.completed} completed, failed {short_tally.failed}, "
          f"{len(short_tally.wrong)} wrong; latency p50 {figures['short']['p50_ms']} ms, "
          f"p90 {figures['short']['p90_ms']} ms, p99 {figures['short']['p99_ms']} ms")
    print(f"after the faults: {after.completed}/{args.concurrency} completed")
    print(f"client RSS MiB: before {figures['rss_mib']['before']}, peak {figures['rss_mib']['peak']}, "
          f"after {figures['rss_mib']['after']}; descriptors: before {fds_before}, peak {sampler.peak_fds}, "
          f"after {fds_after}")
    if args.json:
        print(json.dumps(figures))

    problems = []
    if long_tally.wrong or short_tally.wrong or after.wrong:
        problems.append(f"transfers ended cleanly with wrong bytes: {(long_tally.wrong + short_tally.wrong)[:5]}")
    if after.completed != args.concurrency:
        problems.append(f"after the faults only {after.completed}/{args.concurrency} exchanges completed")
    if rss_after - rss_before > args.rss_margin_mib * 1024:
        problems.append(f"RSS grew by {(rss_after - rss_before) / 1024:.1f} MiB (margin {args.rss_margin_mib})")
    if fds_after > fds_before + args.fd_margin:
        problems.append(f"descriptors leaked: {fds_before} before, {fds_after} after")
    for p in problems:
        print(f"soak: FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
