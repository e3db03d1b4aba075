#!/usr/bin/env python3
"""Query rate of the split-DNS server next to dnsmasq, with dnsperf.

Starts velt-client with a `[dns]` section and a rule set that proxies every
name (so each answer is a fake address from the pool, no upstream asked),
and dnsmasq answering the same names from its own configuration; then runs
dnsperf with the same query file against each in turn, for several
interleaved rounds, and prints the median rate of each, the ratio (ours /
dnsmasq's) and the same as one JSON object. Runs inside a fresh network namespace of its own holding only
loopback (`unshare -n` as root, else `unshare -rn`), so nothing leaves it.

Build the release tree first:
  cmake --preset release && cmake --build --preset release
  python3 bench/split_dns_bench.py [--seconds 10] [--names 1000] [--clients 4] [--outstanding 200] [--rounds 3]
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))

from dns_support import Dnsmasq, enter_loopback_only, free_port, run_isolated  # noqa: E402
from inbound_support import start_client, upstream_toml  # noqa: E402


def dnsperf(port, queries, args):
    out = subprocess.run(["dnsperf", "-s", "127.0.0.1", "-p", str(port), "-d", queries, "-l", str(args.seconds),
                          "-c", str(args.clients), "-q", str(args.outstanding), "-t", "2"],
                         capture_output=True, text=True, timeout=args.seconds + 60)
    text = out.stdout
    qps = re.search(r"Queries per second:\s+([\d.]+)", text)
    lost = re.search(r"Queries lost:\s+(\d+)", text)
    completed = re.search(r"Queries completed:\s+(\d+)", text)
    if not qps:
        raise RuntimeError(f"dnsperf failed: {text} {out.stderr}")
    return {"qps": float(qps.group(1)), "completed": int(completed.group(1)), "lost": int(lost.group(1))}


def inside(args):
    enter_loopback_only()
    d = tempfile.mkdtemp(prefix="velt-dns-bench-")
    client = dnsmasq = None
    try:
        queries = os.path.join(d, "queries.txt")
        with open(queries, "w") as f:
            for i in range(args.names):
                f.write(f"n{i}.bench.test A\n")

        dns_port = free_port()
        config = os.path.join(d, "client.toml")
        with open(config, "w") as f:
            f.write(upstream_toml(9) + f'\n[routing]\ndefault_action = {{ kind = "proxy", upstream = "up" }}\n'
                    f'\n[dns]\nlisten = "127.0.0.1:{dns_port}"\nupstream_direct = "127.0.0.1:9"\n')
        client, _, _ = start_client(args.client, config)

        dnsmasq = Dnsmasq("--address=/bench.test/192.0.2.1", "--dns-forward-max=10000")
        masq_port = dnsmasq.port

        # A short warm-up fills the fake-IP pool, so both serve steady state.
        warm = argparse.Namespace(**{**vars(args), "seconds": 1})
        dnsperf(dns_port, queries, warm)
        # Interleaved rounds; the median round of each is reported.
        runs = {"velt": [], "dnsmasq": []}
        for _ in range(args.rounds):
            runs["velt"].append(dnsperf(dns_port, queries, args))
            runs["dnsmasq"].append(dnsperf(masq_port, queries, args))
        ours, theirs = (sorted(runs[k], key=lambda r: r["qps"])[len(runs[k]) // 2] for k in ("velt", "dnsmasq"))
        ratio = ours["qps"] / theirs["qps"] if theirs["qps"] else 0.0
        print(f"velt-client split DNS: {ours['qps']:.0f} queries/s ({ours['completed']} completed, {ours['lost']} lost)")
        print(f"dnsmasq:               {theirs['qps']:.0f} queries/s ({theirs['completed']} completed, "
              f"{theirs['lost']} lost)")
        print(f"ratio velt/dnsmasq:    {ratio:.2f}")
        print(json.dumps({"velt": ours, "dnsmasq": theirs, "ratio": round(ratio, 3), "seconds": args.seconds,
                          "names": args.names, "clients": args.clients, "outstanding": args.outstanding, "rounds": args.rounds}))
    finally:
        if client:
            client.stop()
        if dnsmasq:
            dnsmasq.stop()
        shutil.rmtree(d, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", default=os.path.join(ROOT, "build", "release", "src", "velt-client"))
    p.add_argument("--seconds", type=int, default=10)
    p.add_argument("--names", type=int, default=1000)
    p.add_argument("--clients", type=int, default=4)
    p.add_argument("--outstanding", type=int, default=200)
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--inside", action="store_true")
    args = p.parse_args()
    if args.inside:
        inside(args)
        return 0
    if shutil.which("dnsperf") is None:
        print("dnsperf is missing: run scripts/install-deps", file=sys.stderr)
        return 1
    return run_isolated(__file__, sys.argv, timeout=(2 * args.rounds + 2) * (args.seconds + 60))


if __name__ == "__main__":
    sys.exit(main())
