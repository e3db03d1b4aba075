#!/usr/bin/env python3
"""Connections ending in resets leave VPN mode idle.

In the namespaces of tests/integration/vpn_topology.sh, the client runs in
VPN mode against the test upstream; a program in the client's namespace
opens COUNT connections through the adapter (a name the split DNS answers
with a fake address, so each goes through the tunnel), half of them to a
server that resets each connection after its first byte (the reset comes
back through the tunnel and the adapter to the program) and half to the echo
server, which the program resets itself (closed with linger 0) after the
echo. Then, after a pause, the client's CPU time over a quiet window and its
resident memory against the value before the burst:

  python3 bench/vpn_reset_idle.py [--count 3000] [--build build/release]

Prints one JSON object; exits 1 when the client used 0.5 CPU-seconds or more
over the window, or grew by 16 MiB or more (the limits a client whose reset
connections are all freed stays well within). Needs root, `ip netns`,
/dev/net/tun; exits 77 without them.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_bench import ECHO_PORT, NAME, ROOT, WEB, rss_kib, vpn_client, vpn_unavailable  # noqa: E402

RESET_PORT = 5

# Resets every connection on WEB:RESET_PORT after its first byte.
RESET_SERVER = (
    "import socket, struct, sys, threading\n"
    "s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    f"s.bind(('{WEB}', {RESET_PORT})); s.listen(512)\n"
    "print('ready', flush=True)\n"
    "def serve(c):\n"
    "    try:\n"
    "        c.settimeout(30); c.recv(1)\n"
    "        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
    "    except OSError:\n"
    "        pass\n"
    "    c.close()\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    threading.Thread(target=serve, args=(c,), daemon=True).start()\n")

# The program in the client's namespace: argv COUNT; prints one JSON line.
CONNECTOR = (
    "import concurrent.futures, json, socket, struct, sys\n"
    f"addr = socket.gethostbyname('{NAME}')\n"
    "count = int(sys.argv[1])\n"
    "def one(i):\n"
    "    s = socket.socket(); s.settimeout(30)\n"
    "    try:\n"
    f"        s.connect((addr, {RESET_PORT} if i % 2 == 0 else {ECHO_PORT}))\n"
    "        s.sendall(b'x')\n"
    "        if i % 2 == 0:\n"
    "            try:\n"
    "                got = s.recv(16)\n"
    "                return 'reset' if not got else 'data'\n"
    "            except ConnectionResetError:\n"
    "                return 'reset'\n"
    "        s.recv(1)\n"
    "        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
    "        return 'reset'\n"
    "    except OSError as e:\n"
    "        return type(e).__name__\n"
    "    finally:\n"
    "        s.close()\n"
    "with concurrent.futures.ThreadPoolExecutor(50) as pool:\n"
    "    outcomes = list(pool.map(one, range(count)))\n"
    "print(json.dumps({k: outcomes.count(k) for k in set(outcomes)}), flush=True)\n")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--pause", type=float, default=15.0, help="seconds after the burst before the window")
    ap.add_argument("--window", type=float, default=10.0, help="seconds of the CPU window")
    args = ap.parse_args()
    if vpn_unavailable("vpn_reset_idle"):
        return 77
    with vpn_client("vr", args.build, net_programs=[RESET_SERVER]) as setup:
        client = setup.client
        # Warm: a few connections first, so the burst is measured against a
        # client whose pool and buffers are in use already.
        subprocess.run(["ip", "netns", "exec", setup.client_ns, sys.executable, "-c", CONNECTOR, "20"],
                       capture_output=True, timeout=120)
        time.sleep(2)
        rss_before = rss_kib(client.pid)
        started = time.monotonic()
        run = subprocess.run(["ip", "netns", "exec", setup.client_ns, sys.executable, "-c", CONNECTOR,
                              str(args.count)], capture_output=True, text=True, timeout=600)
        burst = time.monotonic() - started
        outcomes = json.loads(run.stdout.strip().splitlines()[-1]) if run.stdout.strip() else {"error": run.stderr}
        time.sleep(args.pause)
        cpu0 = cpu_seconds(client.pid)
        time.sleep(args.window)
        cpu = cpu_seconds(client.pid) - cpu0
        rss_after = rss_kib(client.pid)
        result = {
            "connections": args.count,
            "outcomes": outcomes,
            "burst_seconds": round(burst, 2),
            "idle_cpu_seconds": round(cpu, 3),
            "window_seconds": args.window,
            "rss_before_mib": round(rss_before / 1024, 1),
            "rss_after_mib": round(rss_after / 1024, 1),
            "rss_growth_mib": round((rss_after - rss_before) / 1024, 1),
        }
        print(json.dumps(result))
        ok = cpu < 0.5 and (rss_after - rss_before) < 16 * 1024 and outcomes.get("reset", 0) == args.count
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
