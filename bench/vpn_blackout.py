#!/usr/bin/env python3
"""VPN mode through a black-out of the path to the upstream.

In the namespaces of tests/integration/vpn_topology.sh, the client runs in
VPN mode against the test upstream. A program in the client's namespace
runs DOWNLOADS long downloads through the adapter and the tunnel, and
starts a tunnelled echo exchange every PROBE_EVERY seconds. Then the path
between the client and the upstream is black-holed (the "internet"
namespace silently drops every packet to and from the upstream: no reply,
no error) for BLACKOUT seconds and restored. Prints, counted from the start
of the black-out: how each download ended and when, and each echo exchange
with its start, duration and outcome, then the first exchange started after
the path returned that succeeded, and how many started after it failed.

  python3 bench/vpn_blackout.py [--blackout 30] [--build build/release]

Needs root, `ip netns`, /dev/net/tun; exits 77 without them. The
namespaces carry a name unique to the run and are removed afterwards.
"""
import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vpn_bench import ECHO_PORT, NAME, ROOT, UPSTREAM_ADDR, vpn_client, vpn_unavailable  # noqa: E402

DOWNLOAD_PORT = 8000

# The program in the client's namespace: argv DOWNLOADS PROBE_EVERY SECONDS.
# Prints one JSON line per event: {"download": i, "end": kind, "at": t} and
# {"probe": start, "took": s, "result": kind}, with CLOCK_MONOTONIC times.
DRIVER = (
    "import json, socket, sys, threading, time\n"
    f"addr = socket.gethostbyname('{NAME}')\n"
    "downloads, every, seconds = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])\n"
    "lock = threading.Lock()\n"
    "def say(o):\n"
    "    with lock:\n"
    "        print(json.dumps(o), flush=True)\n"
    "def download(i):\n"
    "    s = socket.socket(); s.settimeout(seconds + 60)\n"
    "    try:\n"
    f"        s.connect((addr, {DOWNLOAD_PORT}))\n"
    "        say({'started': i})\n"
    "        while s.recv(65536):\n"
    "            time.sleep(0.01)\n"
    "        kind = 'orderly'\n"
    "    except ConnectionResetError:\n"
    "        kind = 'reset'\n"
    "    except OSError as e:\n"
    "        kind = type(e).__name__\n"
    "    say({'download': i, 'end': kind, 'at': time.monotonic()})\n"
    "def probe(start):\n"
    "    s = socket.socket(); s.settimeout(10)\n"
    "    try:\n"
    f"        s.connect((addr, {ECHO_PORT}))\n"
    "        s.sendall(b'ping')\n"
    "        got = b''\n"
    "        while len(got) < 4:\n"
    "            chunk = s.recv(4 - len(got))\n"
    "            if not chunk:\n"
    "                break\n"
    "            got += chunk\n"
    "        result = 'ok' if got == b'ping' else f'{len(got)} bytes'\n"
    "    except ConnectionResetError:\n"
    "        result = 'reset'\n"
    "    except OSError as e:\n"
    "        result = type(e).__name__\n"
    "    finally:\n"
    "        s.close()\n"
    "    say({'probe': start, 'took': time.monotonic() - start, 'result': result})\n"
    "for i in range(downloads):\n"
    "    threading.Thread(target=download, args=(i,), daemon=True).start()\n"
    "end = time.monotonic() + seconds\n"
    "while time.monotonic() < end:\n"
    "    threading.Thread(target=probe, args=(time.monotonic(),), daemon=True).start()\n"
    "    time.sleep(every)\n"
    "time.sleep(12)\n"
    "say({'done': True})\n")

# Policy rules in the "internet" namespace that silently drop everything to
# and from the upstream.
RULES = [["from", UPSTREAM_ADDR, "blackhole", "priority", "100"], ["to", UPSTREAM_ADDR, "blackhole", "priority", "101"]]


def net(setup, *argv):
    subprocess.run(["ip", "netns", "exec", setup.net_ns, "ip", *argv], check=True, timeout=30)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--blackout", type=float, default=30.0, help="seconds the path stays black-holed")
    ap.add_argument("--lead", type=float, default=5.0, help="seconds of traffic before the black-out")
    ap.add_argument("--after", type=float, default=40.0, help="seconds watched after the path returns")
    ap.add_argument("--downloads", type=int, default=4)
    ap.add_argument("--probe-every", type=float, default=1.0)
    args = ap.parse_args()
    if vpn_unavailable("vpn_blackout"):
        return 77
    with vpn_client("vb", args.build) as setup:
        total = args.lead + args.blackout + args.after
        driver = setup.start(setup.client_ns, [sys.executable, "-u", "-c", DRIVER, str(args.downloads),
                                               str(args.probe_every), str(total)], stdout=subprocess.PIPE, text=True)
        time.sleep(args.lead)
        for rule in RULES:
            net(setup, "rule", "add", *rule)
        dark = time.monotonic()
        time.sleep(args.blackout)
        for rule in RULES:
            net(setup, "rule", "del", "priority", rule[-1])
        back = time.monotonic()
        events = []
        for line in driver.stdout:
            o = json.loads(line)
            if o.get("done"):
                break
            events.append(o)
        print(f"black-out from 0.0 s to {back - dark:.1f} s")
        for o in events:
            if "download" in o:
                print(f"  download {o['download']}: {o['end']} at {o['at'] - dark:.1f} s")
        after = []
        for o in sorted((o for o in events if "probe" in o), key=lambda o: o["probe"]):
            start = o["probe"] - dark
            print(f"  echo started {start:6.1f} s: {o['result']} after {o['took']:.2f} s")
            if o["probe"] >= back:
                after.append(o)
        good = [o for o in after if o["result"] == "ok"]
        if good:
            first = good[0]
            later_failures = [o for o in after if o["probe"] > first["probe"] and o["result"] != "ok"]
            print(f"first echo started after the path returned that succeeded: started "
                  f"{first['probe'] - back:.1f} s after it, done {first['probe'] + first['took'] - back:.1f} s after "
                  f"it; {len([o for o in after if o['probe'] < first['probe']])} failed before it, "
                  f"{len(later_failures)} after it")
        else:
            print("no echo succeeded after the path returned")
        for line in list(setup.client_errors):
            if "heartbeat" in line or "breaker" in line or "acquire failed" in line:
                print(f"  client: {line}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
