#!/usr/bin/env python3
"""velt-client next to a plain TLS tunnel (a stunnel4 TLS 1.3 pair) and a
dedicated SOCKS5 server (dante), side by side on loopback.

Starts one origin server (several processes on one port pair), the test
upstream (two instances, see main) and the client (everything through the
tunnel, except the origin's second port, which a rule sends direct), a
stunnel4 client/server pair in front of the origin, and dante. Then measures, interleaved and for several
rounds, each case on each system in turn:

  download / upload, one stream and eight streams (bytes through the tunnel)
  direct relay download (the client's direct rule next to dante)
  CONNECT to first byte (warm pool): SOCKS5 handshake, request, first byte
  short connections per second with 200 clients at once
  interactive round trip under bulk: a 64-byte echo every 20 ms while eight
    bulk streams download (or upload) through the same system, p50 and p99,
    next to the same load straight to the origin ("plain")

The client with its defaults waits up to 50 ms for early data after each
SOCKS5 CONNECT (zero_rtt_max = 1024), and packs up to eight streams onto one
pooled connection (pool_max_streams_per_conn = 8). Two more client instances
show what those settings cost: "velt, zero_rtt_max = 0" for the connection
cases and "velt, one stream per connection" (pool_max_streams_per_conn = 1,
pool_max_size = 8) for the eight-stream cases. A third keeps one pooled
connection (pool_max_size = 1), so its eight-stream cases always put all
eight streams on one connection: the default instance's pool grows during
the short-connection cases up to its size (pool_max_size = 4, connections
still being made included), so from the second round on its eight streams
are spread over several connections. The most upstream connections the
default instance held after a short-connection case is printed with the
results.

A SOCKS5 client that waits for the CONNECT reply before it sends anything
waits out that early-data window. The connection cases also run with a
client that sends its request together with the CONNECT (without waiting
for the replies), which is the client the early data is for: its first
bytes travel with the stream's opening.

and prints the medians with ratios (velt / peer), the client's CPU seconds
per tunnelled GiB, and the same as one JSON object. Ratios hold better than
absolute figures on a shared machine.

Run through bench/compare.sh (builds the release tree first).
"""
import argparse
import json
import multiprocessing as mp
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from inbound_support import Child, start_client, start_upstream, upstream_toml  # noqa: E402
from round_trips import paced_round_trips, recv_exact  # noqa: E402
from soak import pooled_and_other_descriptors  # noqa: E402

CHUNK = 1 << 20
GIB = float(1 << 30)

# ------------------------------------------------------------------ origin
# Requests: b"D" + u64 n: the origin sends n bytes, then closes.
#           b"U" + u64 n: the origin reads n bytes, then sends b"K".
#           b"E" + u64 0: the origin echoes what it reads until the end.
# The origin closes first, so the TIME_WAIT of every connection stays on its
# listening port; were it on the proxies' side, the short-connection cases
# (tens of thousands of connections a round) would use up their ephemeral
# ports toward the origin.


def serve_one(conn):
    zeros = memoryview(bytes(CHUNK))
    sink = bytearray(CHUNK)
    try:
        with conn:
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            kind, n = struct.unpack("!cQ", recv_exact(conn, 9))
            if kind == b"D":
                while n > 0:
                    k = min(n, CHUNK)
                    conn.sendall(zeros[:k])
                    n -= k
            elif kind == b"U":
                while n > 0:
                    k = conn.recv_into(sink, min(n, CHUNK))
                    if k == 0:
                        return
                    n -= k
                conn.sendall(b"K")
            elif kind == b"E":
                while True:
                    k = conn.recv_into(sink)
                    if k == 0:
                        return
                    conn.sendall(memoryview(sink)[:k])
    except OSError:
        pass


def origin_process(listeners):
    def accept_loop(lsock):
        while True:
            conn, _ = lsock.accept()
            threading.Thread(target=serve_one, args=(conn,), daemon=True).start()
    for lsock in listeners[1:]:
        threading.Thread(target=accept_loop, args=(lsock,), daemon=True).start()
    accept_loop(listeners[0])


def start_origin(processes):
    """Two listening ports served by `processes` processes; returns (procs, ports)."""
    listeners = []
    for _ in range(2):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        s.listen(4096)
        listeners.append(s)
    procs = [mp.Process(target=origin_process, args=(listeners,), daemon=True) for _ in range(processes)]
    for p in procs:
        p.start()
    ports = [s.getsockname()[1] for s in listeners]
    for s in listeners:
        s.close()
    return procs, ports


# ------------------------------------------------------------------ clients


def socks_connect(proxy_port, port, first_bytes=None):
    """A SOCKS5 CONNECT. With `first_bytes`, the client does not wait for the
    replies: greeting, request and its first bytes leave together, and the
    replies are read after (the client's first bytes can then travel with
    the stream's opening)."""
    s = socket.create_connection(("127.0.0.1", proxy_port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    greeting = b"\x05\x01\x00"
    request = b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack("!H", port)
    if first_bytes is not None:
        s.sendall(greeting + request + first_bytes)
    else:
        s.sendall(greeting)
    if recv_exact(s, 2) != b"\x05\x00":
        raise ConnectionError("SOCKS5 method refused")
    if first_bytes is None:
        s.sendall(request)
    head = recv_exact(s, 4)
    if head[1] != 0:
        raise ConnectionError(f"SOCKS5 CONNECT refused: {head[1]}")
    if head[3] == 1:
        recv_exact(s, 4 + 2)
    elif head[3] == 4:
        recv_exact(s, 16 + 2)
    else:
        recv_exact(s, recv_exact(s, 1)[0] + 2)
    return s


def open_road(road):
    """`road` is ("socks", proxy_port, target_port), ("socks-eager",
    proxy_port, target_port) or ("plain", port)."""
    if road[0] in ("socks", "socks-eager"):
        return socks_connect(road[1], road[2])
    s = socket.create_connection(("127.0.0.1", road[1]))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def open_with_request(road, request):
    """A connection through `road` that has sent `request`: after the SOCKS5
    replies, or on an eager road together with the CONNECT."""
    if road[0] == "socks-eager":
        return socks_connect(road[1], road[2], first_bytes=request)
    s = open_road(road)
    s.sendall(request)
    return s


def transfer(road, kind, n, barrier, results):
    try:
        s = open_road(road)
        barrier.wait(timeout=60)
        start = time.monotonic()
        s.sendall(struct.pack("!cQ", kind, n))
        if kind == b"D":
            buf = bytearray(CHUNK)
            got = 0
            while got < n:
                k = s.recv_into(buf)
                if k == 0:
                    raise ConnectionError("download cut short")
                got += k
        else:
            zeros = memoryview(bytes(CHUNK))
            left = n
            while left > 0:
                k = min(left, CHUNK)
                s.sendall(zeros[:k])
                left -= k
            if recv_exact(s, 1) != b"K":
                raise ConnectionError("upload not acknowledged")
        results.put((start, time.monotonic()))
        s.close()
    except Exception as e:  # reported as a failed measurement
        results.put(("error", repr(e)))


def throughput(road, kind, streams, total_bytes):
    """GB/s of `streams` parallel transfers of total_bytes together."""
    barrier = mp.Barrier(streams)
    results = mp.Queue()
    each = total_bytes // streams
    procs = [mp.Process(target=transfer, args=(road, kind, each, barrier, results)) for _ in range(streams)]
    for p in procs:
        p.start()
    spans = [results.get(timeout=600) for _ in procs]
    for p in procs:
        p.join()
    if any(s[0] == "error" for s in spans):
        raise RuntimeError(f"transfer failed: {spans}")
    wall = max(e for _, e in spans) - min(b for b, _ in spans)
    return each * streams / wall / 1e9


def first_byte_ms(road, samples):
    times = []
    for _ in range(samples):
        start = time.monotonic()
        s = open_with_request(road, struct.pack("!cQ", b"D", 1))
        recv_exact(s, 1)
        times.append((time.monotonic() - start) * 1000)
        s.close()
    return statistics.median(times)


def short_conn_worker(road, clients, seconds, results):
    stop_at = time.monotonic() + seconds
    counts = []

    def loop():
        done = 0
        while time.monotonic() < stop_at:
            try:
                s = open_with_request(road, struct.pack("!cQ", b"D", 1))
                recv_exact(s, 1)
                s.close()
                done += 1
            except OSError:
                pass
        counts.append(done)
    threads = [threading.Thread(target=loop) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(sum(counts))


def short_conns_per_sec(road, clients, seconds, processes=4):
    results = mp.Queue()
    per = clients // processes
    procs = [mp.Process(target=short_conn_worker, args=(road, per, seconds, results)) for _ in range(processes)]
    for p in procs:
        p.start()
    total = sum(results.get(timeout=seconds + 120) for _ in procs)
    for p in procs:
        p.join()
    return total / seconds


# ------------------------------------------------------------------ interactive under bulk
# A 64-byte echo every ECHO_PERIOD while eight bulk streams move data in one
# direction through the same system: the round trips' p50 and p99 show how
# long an interactive stream's bytes wait behind bulk bytes.

ECHO_BYTES = 64
ECHO_PERIOD = 0.02
BULK_FOREVER = 1 << 50


def bulk_until_stopped(road, kind, started, stop):
    """One bulk stream that runs until `stop` is set; sets `started` once its
    first bytes have moved."""
    try:
        s = open_road(road)
        s.sendall(struct.pack("!cQ", kind, BULK_FOREVER))
        s.settimeout(0.5)
        buf = bytearray(CHUNK)
        zeros = memoryview(bytes(CHUNK))
        first = True
        while not stop.is_set():
            try:
                if kind == b"D":
                    if s.recv_into(buf) == 0:
                        break
                else:
                    s.send(zeros)
            except socket.timeout:
                continue
            if first:
                started.release()
                first = False
        s.close()
    except Exception as e:  # the echo's figures tell; a failed stream shows there as missing load
        print(f"bulk stream failed: {e!r}", file=sys.stderr)


def interactive_rtt(road, kind, bulk_streams, seconds):
    """(p50, p99) in ms of 64-byte echoes every ECHO_PERIOD for `seconds`
    while `bulk_streams` streams of `kind` run through the same road."""
    started = mp.Semaphore(0)
    stop = mp.Event()
    procs = [mp.Process(target=bulk_until_stopped, args=(road, kind, started, stop)) for _ in range(bulk_streams)]
    for p in procs:
        p.start()
    try:
        for _ in procs:
            if not started.acquire(timeout=60):
                raise RuntimeError("bulk streams did not start")
        time.sleep(0.3)  # the bulk streams at full speed
        # The interactive stream opens while the bulk streams run, as a
        # user's would; its first round trip is not counted.
        s = open_with_request(road, struct.pack("!cQ", b"E", 0))
        rtts = paced_round_trips(s, bytes(range(ECHO_BYTES)), seconds, ECHO_PERIOD)
        s.close()
    finally:
        stop.set()
        for p in procs:
            p.join(timeout=30)
            if p.is_alive():
                p.terminate()
    rtts.sort()
    return rtts[len(rtts) // 2], rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))]


# ------------------------------------------------------------------ peers


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def make_cert(d):
    cert, key = os.path.join(d, "stunnel.pem"), os.path.join(d, "stunnel.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
                   check=True, capture_output=True)
    return cert, key


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, child, what):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        if child.proc.poll() is not None:
            raise RuntimeError(f"{what} ended: {child.stderr_lines()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"{what} does not listen on {port}")


def start_stunnel_pair(d, origin_port):
    cert, key = make_cert(d)
    server_port, client_port = free_port(), free_port()
    conf_s, conf_c = os.path.join(d, "stunnel-server.conf"), os.path.join(d, "stunnel-client.conf")
    common = "foreground = yes\npid =\nsyslog = no\ndebug = 3\n"
    with open(conf_s, "w") as f:
        f.write(common + f"[server]\naccept = 127.0.0.1:{server_port}\nconnect = 127.0.0.1:{origin_port}\n"
                f"cert = {cert}\nkey = {key}\nsslVersionMin = TLSv1.3\nsocket = l:TCP_NODELAY=1\n"
                "socket = r:TCP_NODELAY=1\n")
    with open(conf_c, "w") as f:
        f.write(common + f"[client]\nclient = yes\naccept = 127.0.0.1:{client_port}\n"
                f"connect = 127.0.0.1:{server_port}\nsslVersionMin = TLSv1.3\nverifyChain = no\n"
                "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n")
    server, client = Child(["stunnel4", conf_s]), Child(["stunnel4", conf_c])
    wait_port(server_port, server, "stunnel server")
    wait_port(client_port, client, "stunnel client")
    return [server, client], client_port


def start_dante(d):
    port = free_port()
    conf = os.path.join(d, "danted.conf")
    users = "user.privileged: root\nuser.unprivileged: nobody\n" if os.getuid() == 0 else ""
    with open(conf, "w") as f:
        f.write(f"logoutput: stderr\ninternal: 127.0.0.1 port = {port}\nexternal: 127.0.0.1\n"
                f"clientmethod: none\nsocksmethod: none\n{users}"
                "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 command: connect }\n")
    dante = Child(["danted", "-f", conf, "-p", os.path.join(d, "danted.pid")])
    wait_port(port, dante, "dante")
    return dante, port


# ------------------------------------------------------------------ main


def fmt_value(unit, v):
    if v is None:
        return "-"
    return {"GB/s": f"{v:.3f}", "ms": f"{v:.2f}", "conn/s": f"{v:.0f}"}[unit]


def print_interactive(rtt_samples):
    """The interactive cases' table: per system the medians over the rounds of
    each round's p50 and p99, with the ratios to the plain path and to the
    peers; returns the medians."""
    out = {}
    for name, per in rtt_samples.items():
        if not any(per.values()):
            continue
        m = {s: (statistics.median(p50 for p50, _ in v), statistics.median(p99 for _, p99 in v))
             for s, v in per.items() if v}
        out[name] = m
        plain = m.get("plain")
        print(f"\n{name} (64 B every {ECHO_PERIOD * 1000:.0f} ms behind 8 bulk streams; ms, median of rounds)")
        print(f"{'system':22} {'p50':>8} {'p99':>8} {'p50/plain':>10} {'p99/plain':>10} "
              f"{'p99 rounds':>24}")
        for system, (p50, p99) in m.items():
            r50 = f"{p50 / plain[0]:.2f}" if plain and plain[0] else "-"
            r99 = f"{p99 / plain[1]:.2f}" if plain and plain[1] else "-"
            spread = " ".join(f"{p99_:.1f}" for _, p99_ in per[system])
            print(f"{system:22} {p50:8.2f} {p99:8.2f} {r50:>10} {r99:>10} {spread:>24}")
        for peer in ("stunnel", "dante"):
            if "velt" in m and peer in m and m[peer][1]:
                print(f"velt/{peer}: p50 {m['velt'][0] / m[peer][0]:.2f}, p99 {m['velt'][1] / m[peer][1]:.2f}")
        if "velt" in m and plain:
            print(f"goal for velt's p99: at most 2 x plain + 2 ms = {2 * plain[1] + 2:.2f} ms")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", default=os.path.join(ROOT, "build/release/src/velt-client"))
    ap.add_argument("--upstream", default=os.path.join(ROOT, "build/release/tests/peer/velt-test-upstream"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--mib", type=int, default=512, help="MiB moved per throughput measurement")
    ap.add_argument("--first-byte-samples", type=int, default=30)
    ap.add_argument("--clients", type=int, default=200)
    ap.add_argument("--conn-seconds", type=float, default=3.0)
    ap.add_argument("--interactive-seconds", type=float, default=5.0,
                    help="echo sampling time per system and direction in the interactive cases")
    ap.add_argument("--only", default="", help="comma-separated case names to run (default: all)")
    args = ap.parse_args()
    for tool in ("stunnel4", "danted", "openssl"):
        if shutil.which(tool) is None:
            print(f"{tool} is missing: run scripts/install-deps", file=sys.stderr)
            return 1

    d = tempfile.mkdtemp(prefix="velt-compare-")
    children, origin_procs = [], []
    try:
        origin_procs, (tunnel_port, direct_port) = start_origin(processes=4)
        # Two test upstreams. The one behind the default client serves each
        # stream on another thread than its connection's TLS work, so that
        # with few streams it is not the limit of the throughput measured.
        # The other keeps each stream on its connection's thread: it serves
        # the variants, whose cases (first byte, many short connections,
        # one connection per stream) gain nothing from the extra hand-over
        # between threads and only pay for it.
        upstream, upstream_port = start_upstream(args.upstream, os.path.join(d, "certs"), ["--spread-streams"])
        children.append(upstream)
        plain_upstream, plain_upstream_port = start_upstream(args.upstream, os.path.join(d, "certs-plain"))
        children.append(plain_upstream)

        def client_config(port):
            return upstream_toml(port) + (
                '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n\n'
                f'[[routing.rules]]\nmatch_port = [{direct_port}]\naction = {{ kind = "direct" }}\n')

        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write(client_config(upstream_port))
        client, velt_port = start_client(args.client, path)[:2]
        children.append(client)
        variant_ports = {}
        for variant, settings, variant_upstream in (
                ("no_early", "zero_rtt_max = 0\n", plain_upstream_port),
                ("spread", "pool_max_streams_per_conn = 1\npool_max_size = 8\n", plain_upstream_port),
                ("one_conn", "pool_max_size = 1\n", upstream_port),
                # Eight bulk streams and the interactive one, all on one connection.
                ("one_conn_mixed", "pool_max_size = 1\npool_max_streams_per_conn = 9\n", upstream_port)):
            vpath = os.path.join(d, f"client-{variant}.toml")
            with open(vpath, "w") as f:
                f.write(settings + client_config(variant_upstream))
            vclient, variant_ports[variant] = start_client(args.client, vpath)[:2]
            children.append(vclient)
        stunnels, stunnel_port = start_stunnel_pair(d, tunnel_port)
        children += stunnels
        dante, dante_port = start_dante(d)
        children.append(dante)

        velt_tunnel = ("socks", velt_port, tunnel_port)
        velt_direct = ("socks", velt_port, direct_port)
        velt_no_early = ("socks", variant_ports["no_early"], tunnel_port)
        velt_spread = ("socks", variant_ports["spread"], tunnel_port)
        velt_one_conn = ("socks", variant_ports["one_conn"], tunnel_port)
        velt_eager = ("socks-eager", velt_port, tunnel_port)
        stunnel = ("plain", stunnel_port)
        dante_road = ("socks", dante_port, tunnel_port)
        dante_eager = ("socks-eager", dante_port, tunnel_port)
        total = args.mib << 20

        def eight_streams(velt_road, kind):
            """A client instance's eight streams next to stunnel's."""
            return {"velt": lambda: throughput(velt_road, kind, 8, total),
                    "stunnel": lambda: throughput(stunnel, kind, 8, total)}
        # (name, unit, {system: callable}); "velt" is compared with each peer.
        cases = [
            ("tunnel download, 1 stream", "GB/s",
             {s: (lambda r=r: throughput(r, b"D", 1, total)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("tunnel upload, 1 stream", "GB/s",
             {s: (lambda r=r: throughput(r, b"U", 1, total)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("tunnel download, 8 streams", "GB/s",
             {s: (lambda r=r: throughput(r, b"D", 8, total)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("tunnel upload, 8 streams", "GB/s",
             {s: (lambda r=r: throughput(r, b"U", 8, total)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("tunnel download, 8 streams, one stream per connection", "GB/s", eight_streams(velt_spread, b"D")),
            ("tunnel upload, 8 streams, one stream per connection", "GB/s", eight_streams(velt_spread, b"U")),
            ("tunnel download, 8 streams, all on one connection", "GB/s", eight_streams(velt_one_conn, b"D")),
            ("tunnel upload, 8 streams, all on one connection", "GB/s", eight_streams(velt_one_conn, b"U")),
            ("direct relay download", "GB/s",
             {"velt": lambda: throughput(velt_direct, b"D", 1, total),
              "dante": lambda: throughput(dante_road, b"D", 1, total)}),
            ("CONNECT to first byte", "ms",
             {s: (lambda r=r: first_byte_ms(r, args.first_byte_samples)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("CONNECT to first byte, zero_rtt_max = 0", "ms",
             {"velt": lambda: first_byte_ms(velt_no_early, args.first_byte_samples),
              "dante": lambda: first_byte_ms(dante_road, args.first_byte_samples)}),
            ("CONNECT to first byte, request sent with the CONNECT", "ms",
             {"velt": lambda: first_byte_ms(velt_eager, args.first_byte_samples),
              "dante": lambda: first_byte_ms(dante_eager, args.first_byte_samples)}),
            ("short connections/s", "conn/s",
             {s: (lambda r=r: short_conns_per_sec(r, args.clients, args.conn_seconds)) for s, r in
              (("velt", velt_tunnel), ("stunnel", stunnel), ("dante", dante_road))}),
            ("short connections/s, zero_rtt_max = 0", "conn/s",
             {"velt": lambda: short_conns_per_sec(velt_no_early, args.clients, args.conn_seconds),
              "dante": lambda: short_conns_per_sec(dante_road, args.clients, args.conn_seconds)}),
            ("short connections/s, request sent with the CONNECT", "conn/s",
             {"velt": lambda: short_conns_per_sec(velt_eager, args.clients, args.conn_seconds),
              "dante": lambda: short_conns_per_sec(dante_eager, args.clients, args.conn_seconds)}),
        ]
        # Interactive round trips under bulk: (name, bulk kind, {system: road}).
        # "plain" is the same load straight to the origin, without any proxy.
        interactive_roads = {"velt": velt_tunnel,
                             "velt, one connection": ("socks", variant_ports["one_conn_mixed"], tunnel_port),
                             "stunnel": stunnel, "dante": dante_road, "plain": ("plain", tunnel_port)}
        interactive = [("interactive round trip under bulk download", b"D", interactive_roads),
                       ("interactive round trip under bulk upload", b"U", interactive_roads)]
        if args.only:
            wanted = [w.strip() for w in args.only.split(",")]
            cases = [c for c in cases if any(w in c[0] for w in wanted)]
            interactive = [c for c in interactive if any(w in c[0] for w in wanted)]

        # A warm pool and warm peers before the first measurement.
        first_byte_ms(velt_tunnel, 3)
        first_byte_ms(velt_no_early, 3)
        first_byte_ms(velt_spread, 3)
        first_byte_ms(velt_one_conn, 3)
        first_byte_ms(interactive_roads["velt, one connection"], 3)
        first_byte_ms(stunnel, 3)
        first_byte_ms(dante_road, 3)

        samples = {name: {s: [] for s in systems} for name, _, systems in cases}
        rtt_samples = {name: {s: [] for s in roads} for name, _, roads in interactive}
        tunnel_bytes, tunnel_cpu, upstream_cpu = 0, 0.0, 0.0
        most_pooled = 0  # the default instance's upstream connections after a short-connection case
        for rnd in range(args.rounds):
            for name, unit, systems in cases:
                for system, measure in systems.items():
                    before = cpu_seconds(client.proc.pid), cpu_seconds(upstream.proc.pid)
                    value = measure()
                    # The client CPU per GiB is the default instance's.
                    if system == "velt" and name.startswith("tunnel") and "connection" not in name:
                        tunnel_cpu += cpu_seconds(client.proc.pid) - before[0]
                        upstream_cpu += cpu_seconds(upstream.proc.pid) - before[1]
                        tunnel_bytes += total
                    samples[name][system].append(value)
                    if system == "velt" and name.startswith("short connections"):
                        pooled = pooled_and_other_descriptors(client.proc.pid, upstream_port, True)[0]
                        most_pooled = max(most_pooled, pooled)
            for name, kind, roads in interactive:
                for system, road in roads.items():
                    rtt_samples[name][system].append(interactive_rtt(road, kind, 8, args.interactive_seconds))
            print(f"round {rnd + 1}/{args.rounds} done", file=sys.stderr)

        medians = {name: {s: statistics.median(v) for s, v in per.items()} for name, per in samples.items()}
        print(f"\n{'case':60} {'velt':>9} {'stunnel':>9} {'dante':>9} {'velt/stunnel':>13} {'velt/dante':>11}")
        units = {name: unit for name, unit, _ in cases}
        for name, m in medians.items():
            unit = units[name]
            v = m.get("velt")
            ratios = []
            for peer in ("stunnel", "dante"):
                p = m.get(peer)
                ratios.append(f"{v / p:.2f}" if p and v is not None else "-")
            print(f"{name + ' (' + unit + ')':60} {fmt_value(unit, v):>9} {fmt_value(unit, m.get('stunnel')):>9} "
                  f"{fmt_value(unit, m.get('dante')):>9} {ratios[0]:>13} {ratios[1]:>11}")
        cpu_per_gib = tunnel_cpu / (tunnel_bytes / GIB) if tunnel_bytes else None
        if cpu_per_gib is not None:
            print(f"\nclient CPU seconds per tunnelled GiB: {cpu_per_gib:.2f} "
                  f"(test upstream: {upstream_cpu / (tunnel_bytes / GIB):.2f})")
        print("(ms: lower is better, so a ratio above 1 means slower)")
        print(f"default client's upstream connections after the short-connection cases: at most {most_pooled}")
        rtt_medians = print_interactive(rtt_samples)
        print(json.dumps({"medians": medians, "samples": samples, "client_cpu_s_per_gib": cpu_per_gib,
                          "interactive_medians": rtt_medians, "interactive_samples": rtt_samples,
                          "rounds": args.rounds, "mib": args.mib, "short_case_upstream_connections": most_pooled}))
        return 0
    except Exception:
        # What the programs said last, to tell why a measurement failed.
        for c in children:
            print(f"--- {c.proc.args[0]} (exit {c.proc.poll()}): last lines on stderr", file=sys.stderr)
            for line in c.stderr_lines()[-15:]:
                print(line, file=sys.stderr)
        raise
    finally:
        for c in children:
            c.stop()
        for p in origin_procs:
            p.terminate()
            p.join(timeout=5)
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    mp.set_start_method("fork")
    sys.exit(main())
