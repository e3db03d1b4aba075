#!/usr/bin/env python3
"""Parallel downloads through the mixed inbound port's HTTP proxy side.

Starts a local file server, the test upstream and the client (with a rule
that sends the second file server's port direct), then runs N curl
downloads at once for each road: no proxy at all, plain proxy requests and
CONNECT, each through the tunnel and directly. Prints one line per road
(wall time, throughput of all downloads together, median and p99 latency of
one download, failures) and the ratios against the downloads without a
proxy, then the same as one JSON object.

Build the release tree first:
  cmake --preset release && cmake --build --preset release
  python3 bench/http_proxy_bench.py [--parallel 100] [--size-kib 1024]
Everything runs on loopback and stops by itself.
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from inbound_support import FileServer, start_client, start_upstream, upstream_toml  # noqa: E402


def run_round(n, url, proxy_args):
    """Starts n curl downloads at once; returns (wall seconds, [seconds], bytes, failures)."""
    argv = ["curl", "-s", "-o", "/dev/null", "-m", "120", "-w", "%{time_total} %{size_download}",
            *proxy_args, url]
    started = time.monotonic()
    procs = [subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for _ in range(n)]
    times, total, failures = [], 0, 0
    for p in procs:
        out, _ = p.communicate(timeout=180)
        if p.returncode != 0:
            failures += 1
            continue
        t, size = out.decode().split()
        times.append(float(t))
        total += int(size)
    return time.monotonic() - started, times, total, failures


def percentile(values, q):
    """Nearest-rank percentile."""
    if not values:
        return float("nan")
    ordered = sorted(values)
    return ordered[max(0, math.ceil(q / 100 * len(ordered)) - 1)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", default=os.path.join(ROOT, "build/release/src/velt-client"))
    ap.add_argument("--upstream", default=os.path.join(ROOT, "build/release/tests/peer/velt-test-upstream"))
    ap.add_argument("--parallel", type=int, default=100)
    ap.add_argument("--size-kib", type=int, default=1024)
    ap.add_argument("--rounds", type=int, default=3, help="rounds per road; the best wall time is kept")
    args = ap.parse_args()

    d = tempfile.mkdtemp(prefix="velt-http-bench-")
    children, servers = [], []
    try:
        www = os.path.join(d, "www")
        os.mkdir(www)
        with open(os.path.join(www, "f.bin"), "wb") as f:
            f.write(os.urandom(args.size_kib * 1024))
        tunnel_origin, direct_origin = FileServer(www), FileServer(www)
        servers += [tunnel_origin, direct_origin]
        upstream, upstream_port = start_upstream(args.upstream, os.path.join(d, "certs"))
        children.append(upstream)
        config = upstream_toml(upstream_port) + (
            '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n\n'
            f'[[routing.rules]]\nmatch_port = [{direct_origin.port}]\naction = {{ kind = "direct" }}\n')
        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write(config)
        client, port, _ = start_client(args.client, path)
        children.append(client)

        proxy = ["-x", f"http://127.0.0.1:{port}"]
        roads = [
            ("no proxy", f"http://127.0.0.1:{tunnel_origin.port}/f.bin", []),
            ("plain, tunnel", f"http://127.0.0.1:{tunnel_origin.port}/f.bin", proxy),
            ("CONNECT, tunnel", f"http://127.0.0.1:{tunnel_origin.port}/f.bin", ["-p", *proxy]),
            ("plain, direct", f"http://127.0.0.1:{direct_origin.port}/f.bin", proxy),
            ("CONNECT, direct", f"http://127.0.0.1:{direct_origin.port}/f.bin", ["-p", *proxy]),
        ]
        results = {}
        for name, url, proxy_args in roads:
            best = None
            for _ in range(args.rounds):
                wall, times, total, failures = run_round(args.parallel, url, proxy_args)
                if best is None or wall < best["wall_s"]:
                    best = {"wall_s": wall, "mib_per_s": total / wall / 1048576, "p50_ms": percentile(times, 50) * 1e3,
                            "p99_ms": percentile(times, 99) * 1e3, "failures": failures}
            results[name] = best

        base = results["no proxy"]
        print(f"{args.parallel} parallel downloads of {args.size_kib} KiB, best of {args.rounds} rounds")
        print(f"{'road':<16} {'wall s':>8} {'MiB/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'fail':>5} "
              f"{'thr ratio':>9} {'p99 ratio':>9}")
        for name, r in results.items():
            r["throughput_ratio"] = r["mib_per_s"] / base["mib_per_s"]
            r["p99_ratio"] = r["p99_ms"] / base["p99_ms"]
            print(f"{name:<16} {r['wall_s']:>8.2f} {r['mib_per_s']:>9.1f} {r['p50_ms']:>8.1f} {r['p99_ms']:>8.1f} "
                  f"{r['failures']:>5} {r['throughput_ratio']:>9.2f} {r['p99_ratio']:>9.2f}")
        print(json.dumps({"parallel": args.parallel, "size_kib": args.size_kib, "roads": results}))
        return 0 if all(r["failures"] == 0 for r in results.values()) else 1
    finally:
        for c in reversed(children):
            c.stop()
        for s in servers:
            s.close()
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
