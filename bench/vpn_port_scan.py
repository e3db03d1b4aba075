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
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_bench import INTEGRATION, NAME, ROOT, UPSTREAM_ADDR, WEB, ns, rss_kib, vpn_client, vpn_unavailable  # noqa: E402

SCAN = os.path.join(INTEGRATION, "vpn_scan.py")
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


def in_client(setup, argv):
    return ns(setup.client_ns, argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(proc, limit):
    out, err = proc.communicate(timeout=limit)
    lines = out.strip().splitlines()
    if proc.returncode != 0 or not lines:
        raise RuntimeError(f"program failed ({proc.returncode}): {out[-500:]} {err[-500:]}")
    return lines[-1]


def download(setup):
    got, seconds = finish(in_client(setup, [sys.executable, "-c", DOWNLOADER]), 300).split()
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
    if vpn_unavailable("vpn_port_scan"):
        return 77
    with vpn_client("vs", args.build, run_seconds=900, hosts={NAME: WEB, "scan.tunnel.test": SCAN_HOST},
                    net_programs=[DOWNLOAD_SERVER]) as setup:
        client, errors = setup.client, setup.client_errors
        # Warm, then the download alone (the better of two).
        finish(in_client(setup, [sys.executable, "-c", FETCHER]), 120)
        alone = min(download(setup), download(setup))
        time.sleep(2)

        rss_before = rss_kib(client.pid)
        peak = RssPeak(client.pid)
        started = time.monotonic()
        scan = in_client(setup, [sys.executable, SCAN, args.scan_name, "20000", str(args.count), str(args.parallel)])
        # The scan in full swing first.
        time.sleep(0.5)
        fetcher = in_client(setup, [sys.executable, "-c", FETCHER])
        beside = download(setup)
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


if __name__ == "__main__":
    sys.exit(main())
