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
than the margin, or when descriptors leak; and when, on a healthy upstream, a
transfer fails other than by a SOCKS refusal. The shipped pool carries 4
connections x 8 streams and waits at most 10 s for a free stream, so a
thousand transfers at once exceed it by design: those the pool cannot take in
time are refused with a SOCKS failure reply, counted as "refused". The round
after the faults must complete whole.

  python3 bench/soak.py                    # full run (release build)
  python3 bench/soak.py --short            # about a minute (what CI runs)
  python3 bench/soak.py --build build/asan --short
Everything runs on loopback and stops by itself.
"""
import argparse
import asyncio
import concurrent.futures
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
LOAD_PROCESSES = 4  # processes moving the long transfers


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


def tcp_socket_peers():
    """Socket inode -> remote port, for every IPv4/IPv6 TCP socket of the machine."""
    peers = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    peers[fields[9]] = int(fields[2].rsplit(":", 1)[1], 16)
        except OSError:
            pass
    return peers


def pooled_and_other_descriptors(pid, upstream_port, sockets_only=False):
    """(descriptors connected to the upstream's port, the other descriptors,
    or only the other sockets with `sockets_only`) of process `pid`."""
    peers = tcp_socket_peers()
    pooled = other = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        is_socket = link.startswith("socket:[")
        if is_socket and peers.get(link[8:-1]) == upstream_port:
            pooled += 1
        elif is_socket or not sockets_only:
            other += 1
    return pooled, other


class Sampler:
    """Samples the client's RSS (KiB) and open descriptors every 0.2 s."""

    def __init__(self, pid, upstream_port):
        self.pid, self.upstream_port, self.peak_rss, self.peak_fds = pid, upstream_port, 0, 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def read(self):
        with open(f"/proc/{self.pid}/status") as f:
            rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
        return rss, len(os.listdir(f"/proc/{self.pid}/fd"))

    def descriptors(self):
        """(pooled upstream connections, every other descriptor): the pool may
        keep connections open after the run; anything else must be gone."""
        return pooled_and_other_descriptors(self.pid, self.upstream_port)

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

    def add(self, other):
        self.completed += other.completed
        for reason, n in other.failed.items():
            self.failed[reason] = self.failed.get(reason, 0) + n
        self.wrong += other.wrong
        self.latencies += other.latencies


class SocksRefused(ConnectionError):
    """The proxy answered the request with a failure reply."""


async def socks_connect(mixed_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", mixed_port)
    writer.write(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    await writer.drain()
    choice = await reader.readexactly(2)
    reply = await reader.readexactly(10)
    if choice != b"\x05\x00" or reply[1] != 0:
        writer.close()
        raise SocksRefused(f"socks reply {reply[1]}")
    return reader, writer


def failure_reason(e):
    if isinstance(e, SocksRefused):
        return "refused"
    if isinstance(e, asyncio.TimeoutError):
        return "timeout"
    if isinstance(e, ConnectionResetError):
        return "reset"
    if isinstance(e, asyncio.IncompleteReadError):
        return "socks-closed"
    return type(e).__name__


# The bytes of the long transfers: one random block shared by all, each chunk
# headed by its transfer's and its own number, so that bytes of one connection
# arriving on another, or out of order, change the hash. Chunks are made as
# they are sent: a megabyte made and hashed per transfer before connecting
# held the event loop for seconds with a thousand transfers starting at once,
# and the client drops a connection whose first byte takes over 2 s.
BLOCK = os.urandom(CHUNK)


def transfer_chunk(i, k, size):
    head = struct.pack(">QQ", i, k)
    return (head + BLOCK[len(head):])[:min(CHUNK, size - k * CHUNK)]


async def long_transfer(i, args, tally):
    sent = hashlib.sha256()
    got = hashlib.sha256()
    received = 0
    writer = None
    try:
        async with asyncio.timeout(args.transfer_timeout):
            reader, writer = await socks_connect(args.mixed_port, args.echo_port)

            async def send():
                for k in range((args.size + CHUNK - 1) // CHUNK):
                    chunk = transfer_chunk(i, k, args.size)
                    sent.update(chunk)
                    writer.write(chunk)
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
        if received == args.size and got.hexdigest() == sent.hexdigest():
            tally.completed += 1
        else:
            # The stream ended cleanly, yet the bytes are not what was sent.
            tally.wrong.append({"transfer": i, "received": received, "expected": args.size})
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


def long_slice(args, first, count):
    """Runs long transfers first .. first+count-1 at once, in a process of its
    own: one Python event loop cannot move a thousand transfers and still
    send every new connection's first byte within the client's wait."""
    tally = Tally()
    asyncio.run(bounded(count, count, lambda j: long_transfer(first + j, args, tally)))
    return tally


async def long_transfers(args, first, executor):
    """Transfers first .. first+args.long-1, spread over the executor's processes."""
    loop = asyncio.get_running_loop()
    share = -(-args.long // LOAD_PROCESSES)
    slices = [(start, min(share, args.long - start)) for start in range(0, args.long, share)]
    tally = Tally()
    for part in await asyncio.gather(*(loop.run_in_executor(executor, long_slice, args, first + start, count)
                                       for start, count in slices)):
        tally.add(part)
    return tally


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
    """First the long transfers and short connections on a healthy upstream
    (every one must complete), then the same again while the faults happen
    (each must complete or fail visibly), then a round on the recovered
    upstream (every one must complete)."""
    calm_short = Tally()
    started = time.monotonic()
    with concurrent.futures.ProcessPoolExecutor(LOAD_PROCESSES) as executor:
        log("calm phase")
        calm_long, _ = await asyncio.gather(
            long_transfers(args, 0, executor),
            bounded(args.short_count // 2, args.concurrency, lambda i: short_exchange(i, args, calm_short)))
        log("fault phase")
        fault_short = Tally()
        fault_task = asyncio.create_task(faults(args, upstream, log))
        fault_long, _ = await asyncio.gather(
            long_transfers(args, args.long, executor),
            bounded(args.short_count - args.short_count // 2, args.concurrency,
                    lambda i: short_exchange(i, args, fault_short)))
        await fault_task
    after = Tally()
    await bounded(args.concurrency, args.concurrency, lambda i: short_exchange(i, args, after))
    return calm_long, calm_short, fault_long, fault_short, after, time.monotonic() - started


def percentile(values, q):
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q / 100 * len(ordered)) - 1)]


def settle(sampler, baseline_other, limit):
    """Waits (bounded) for the client's descriptors other than its pooled
    upstream connections to come back down; returns (RSS KiB, pooled, other)."""
    deadline = time.monotonic() + limit
    while True:
        pooled, other = sampler.descriptors()
        if other <= baseline_other or time.monotonic() >= deadline:
            return sampler.read()[0], pooled, other
        time.sleep(0.2)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--echo-server":
        echo_server_main()
        return 0
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="build tree with the programs")
    ap.add_argument("--short", action="store_true", help="the one-minute version")
    ap.add_argument("--rss-margin-mib", type=float, default=None, help="allowed RSS growth, after vs before")
    ap.add_argument("--fd-margin", type=int, default=4, help="allowed descriptor growth, after vs before")
    ap.add_argument("--json", action="store_true", help="also print the figures as one JSON object")
    ap.add_argument("--client-log", help="write the client's standard error lines to this file")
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
        sampler = Sampler(client.proc.pid, upstream.port)
        # Warm up: the pool's first connections and the allocator's first arenas.
        warm = Tally()
        asyncio.run(bounded(20, 20, lambda i: short_exchange(i, args, warm)))
        rss_before, pooled_before, fds_before = settle(sampler, 0, 0)
        log(f"client before: RSS {rss_before / 1024:.1f} MiB, {fds_before} descriptors and {pooled_before} pooled "
            f"upstream connections; {args.long} x {args.size >> 20} MiB both ways and {args.short_count // 2} short "
            f"connections per phase")
        calm_long, calm_short, fault_long, fault_short, after, seconds = asyncio.run(run_load(args, upstream, log))
        rss_after, pooled_after, fds_after = settle(sampler, fds_before, 30)
        sampler.stop()
        if client.proc.poll() is not None:
            log(f"the client ended during the run: {client.stderr_lines()[-10:]}")
            return 1
    finally:
        for child in (client, upstream):
            if child:
                child.stop()
        if client and args.client_log:
            with open(args.client_log, "w") as f:
                f.writelines(line + "\n" for line in client.stderr_lines())
        echo.kill()
        echo.wait()
        shutil.rmtree(directory, ignore_errors=True)

    def summary(t):
        lat = t.latencies
        out = {"completed": t.completed, "failed": t.failed, "wrong": len(t.wrong)}
        if lat:
            out.update({f"p{q}_ms": round(percentile(lat, q) * 1000, 2) for q in (50, 90, 99)})
        return out

    figures = {
        "seconds": round(seconds, 1),
        "calm": {"long": summary(calm_long), "short": summary(calm_short)},
        "faults": {"long": summary(fault_long), "short": summary(fault_short)},
        "after_faults": summary(after),
        "rss_mib": {"before": round(rss_before / 1024, 1), "peak": round(sampler.peak_rss / 1024, 1),
                    "after": round(rss_after / 1024, 1)},
        "descriptors": {"before": fds_before, "peak": sampler.peak_fds, "after": fds_after,
                        "pooled_before": pooled_before, "pooled_after": pooled_after},
    }
    for phase in ("calm", "faults"):
        for kind in ("long", "short"):
            print(f"{phase:6} {kind:5}: {json.dumps(figures[phase][kind])}")
    print(f"after the faults: {json.dumps(figures['after_faults'])}")
    print(f"client RSS MiB: {json.dumps(figures['rss_mib'])}; descriptors: {json.dumps(figures['descriptors'])}")
    if args.json:
        print(json.dumps(figures))

    problems = []
    wrong = calm_long.wrong + calm_short.wrong + fault_long.wrong + fault_short.wrong + after.wrong
    if wrong:
        problems.append(f"{len(wrong)} transfers ended cleanly with wrong or missing bytes: {wrong[:5]}")
    for name, tally, n in (("calm long", calm_long, args.long), ("calm short", calm_short, args.short_count // 2)):
        refused = tally.failed.get("refused", 0)
        if tally.completed + refused != n:
            problems.append(f"{name}: {tally.completed}/{n} completed and {refused} refused on a healthy upstream; "
                            f"the others failed otherwise: {tally.failed}")
    if after.completed != args.concurrency:
        problems.append(f"after the faults: only {after.completed}/{args.concurrency} completed on the recovered "
                        f"upstream: {after.failed}")
    if rss_after - rss_before > args.rss_margin_mib * 1024:
        problems.append(f"RSS grew by {(rss_after - rss_before) / 1024:.1f} MiB (margin {args.rss_margin_mib})")
    if fds_after > fds_before + args.fd_margin:
        problems.append(f"descriptors leaked: {fds_before} before, {fds_after} after (pooled upstream "
                        f"connections not counted)")
    for p in problems:
        print(f"soak: FAIL: {p}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
