#!/usr/bin/env python3
"""A port scan through VPN mode leaves the user's own traffic going.

In the namespaces of tests/integration/vpn_topology.sh, the client runs in
VPN mode against the test upstream. A program in the client's namespace
scans COUNT closed ports of a host behind the tunnel (a connect scan,
tests/integration/vpn_scan.py, PARALLEL connects under way at once); while
it runs, a 64 MiB download and 50 short fetches go through the same tunnel.
The download is timed alone first, then beside the scan:

  python3 bench/vpn_port_scan.py [--count 10000] [--parallel 512]
                                 [--scan-name scan.tunnel.test] [--build build/release]

--scan-name site.tunnel.test scans the host that serves the download and
the fetches instead of another one. Prints one JSON object; exits 1 unless
the download took at most twice its time alone, every fetch arrived intact
and the client's resident memory grew by less than 64 MiB. Needs root,
`ip netns`, /dev/net/tun; exits 77 without them.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEGRATION = os.path.join(ROOT, "tests", "integration")
sys.path.insert(0, INTEGRATION)
sys.path.insert(0, HERE)
from inbound_support import UUID  # noqa: E402
from vpn_reset_idle import CONFIG, ROUTES_LINE, UPSTREAM_ADDR, WEB, ns, rss_kib, stop_all, wait_line  # noqa: E402

TOPOLOGY = os.path.join(INTEGRATION, "vpn_topology.sh")
SERVERS = os.path.join(INTEGRATION, "vpn_servers.py")
SCAN = os.path.join(INTEGRATION, "vpn_scan.py")
PREFIX = f"vs{os.getpid() % 100000}"
CLIENT_NS, NET_NS, UP_NS = f"{PREFIX}-client", f"{PREFIX}-net", f"{PREFIX}-up"
NAME = "site.tunnel.test"
SCAN_HOST = "198.51.100.20"  # in the topology; nothing listens on its TCP ports
DOWNLOAD_PORT = 8064
DOWNLOAD_SIZE = 64 << 20
FETCHES = 50
SHORT_BODY = f"hello {WEB} from {UPSTREAM_ADDR}\n"

# Sends DOWNLOAD_SIZE bytes to every connection on WEB:DOWNLOAD_PORT, then
# ends it in order.
DOWNLOAD_SERVER = (
    "import socket, threading\n"
    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    f"s.bind(('{WEB}', {DOWNLOAD_PORT})); s.listen(64)\n"
    f"block = bytes(range(256)) * 4096\n"
    "print('ready', flush=True)\n"
    "def serve(c):\n"
    "    with c:\n"
    f"        for _ in range({DOWNLOAD_SIZE} // len(block)):\n"
    "            c.sendall(block)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n")

# In the client's namespace: the download; prints "BYTES SECONDS".
DOWNLOADER = (
    "import socket, time\n"
    f"s = socket.create_connection((socket.gethostbyname('{NAME}'), {DOWNLOAD_PORT}), timeout=120)\n"
    "started, got = time.monotonic(), 0\n"
    "while True:\n"
    "    chunk = s.recv(1 << 20)\n"
    "    if not chunk:\n"
    "        break\n"
    "    got += len(chunk)\n"
    "print(got, time.monotonic() - started, flush=True)\n")

# In the client's namespace: FETCHES short fetches, ten at a time; prints
# the outcomes as one JSON list.
FETCHER = (
    "import concurrent.futures, json, socket, sys\n"
    f"sys.path.insert(0, {INTEGRATION!r})\n"
    "from inbound_support import fetch_all\n"
    f"address = socket.gethostbyname('{NAME}')\n"
    "connect = lambda timeout: socket.create_connection((address, 80), timeout=timeout)\n"
    "with concurrent.futures.ThreadPoolExecutor(10) as pool:\n"
    f"    rounds = list(pool.map(lambda _: fetch_all(connect, 1, 60, '/'), range({FETCHES})))\n"
    "print(json.dumps([r[0] for r in rounds]), flush=True)\n")


def in_client(argv, **kw):
    return ns(CLIENT_NS, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def finish(proc, limit):
    out, err = proc.communicate(timeout=limit)
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"program failed ({proc.returncode}): {out[-500:]} {err[-500:]}")
    return lines[-1]


def download():
    got, seconds = finish(in_client([sys.executable, "-c", DOWNLOADER]), 300).split()
    if int(got) != DOWNLOAD_SIZE:
        raise RuntimeError(f"download ended after {got} bytes")
    return float(seconds)


class RssPeak:
    def __init__(self, pid):
        self.pid = pid
        self.peak = rss_kib(pid)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, rss_kib(self.pid))

    def end(self):
        self.stop.set()
        self.thread.join(timeout=5)
        return max(self.peak, rss_kib(self.pid))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--parallel", type=int, default=512)
    ap.add_argument("--scan-name", default="scan.tunnel.test")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    args = ap.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("vpn_port_scan: needs root and /dev/net/tun", file=sys.stderr)
        return 77
    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    procs = []
    d = tempfile.mkdtemp(prefix="velt-port-scan-")
    subprocess.run(["sh", TOPOLOGY, "up", PREFIX], check=True, timeout=120)
    try:
        servers = ns(NET_NS, [sys.executable, SERVERS, "--run-seconds", "900"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
        procs.append(servers)
        wait_line(servers, lambda l: l == "ready", 30)
        # The servers print a line per connection: keep reading them.
        threading.Thread(target=lambda: [None for _ in servers.stdout], daemon=True).start()
        big = ns(NET_NS, [sys.executable, "-c", DOWNLOAD_SERVER], stdout=subprocess.PIPE, text=True)
        procs.append(big)
        wait_line(big, lambda l: l == "ready", 30)
        upstream = ns(UP_NS, [upstream_bin, "--listen", f"{UPSTREAM_ADDR}:8443", "--documentation-nets",
                              "--host", f"{NAME}={WEB}", "--host", f"scan.tunnel.test={SCAN_HOST}",
                              "--uuid", UUID, "--run-seconds", "900", "--cert-dir", os.path.join(d, "certs")],
                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        procs.append(upstream)
        wait_line(upstream, lambda l: l.startswith("velt-test-upstream listening"), 60)
        threading.Thread(target=lambda: [None for _ in upstream.stdout], daemon=True).start()
        config = os.path.join(d, "client.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        env = dict(os.environ, VELT_CONTROL_SOCKET=os.path.join(d, "control.sock"))
        client = ns(CLIENT_NS, [client_bin, "--config", config], stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True, env=env)
        procs.append(client)
        wait_line(client, lambda l: l == ROUTES_LINE, 60)
        errors = []
        threading.Thread(target=lambda: errors.extend(client.stderr), daemon=True).start()
        threading.Thread(target=lambda: [None for _ in client.stdout], daemon=True).start()

        # Warm, then the download alone (the better of two).
        finish(in_client([sys.executable, "-c", FETCHER]), 120)
        alone = min(download(), download())
        time.sleep(2)

        rss_before = rss_kib(client.pid)
        peak = RssPeak(client.pid)
        started = time.monotonic()
        scan = in_client([sys.executable, SCAN, args.scan_name, "20000", str(args.count), str(args.parallel)])
        # The scan in full swing first.
        time.sleep(0.5)
        fetcher = in_client([sys.executable, "-c", FETCHER])
        beside = download()
        fetches = json.loads(finish(fetcher, 300))
        scan_outcomes = json.loads(finish(scan, 400))
        scan_seconds = time.monotonic() - started
        rss_peak = peak.end()

        intact = sum(1 for f in fetches if f[0] == "ok" and f[2] == len(SHORT_BODY))
        result = {
            "scan": {"connects": args.count, "parallel": args.parallel, "target": args.scan_name,
                     "outcomes": scan_outcomes, "seconds": round(scan_seconds, 2)},
            "download_alone_seconds": round(alone, 3),
            "download_beside_scan_seconds": round(beside, 3),
            "download_ratio": round(beside / alone, 2),
            "fetches_intact": f"{intact}/{FETCHES}",
            "fetch_failures": sorted({f[1] for f in fetches if f[0] != "ok"})[:5],
            "rss_before_mib": round(rss_before / 1024, 1),
            "rss_peak_mib": round(rss_peak / 1024, 1),
            "rss_growth_mib": round((rss_peak - rss_before) / 1024, 1),
            "client_error_lines": len(errors),
            "pool_timeouts": sum(1 for l in errors if "pool acquisition timed out" in l),
        }
        print(json.dumps(result))
        ok = beside <= 2 * alone and intact == FETCHES and rss_peak - rss_before < 64 * 1024
        return 0 if ok else 1
    finally:
        stop_all(procs, PREFIX, d)


if __name__ == "__main__":
    sys.exit(main())
