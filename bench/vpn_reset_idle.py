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
import concurrent.futures
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "integration"))
from inbound_support import UUID  # noqa: E402

TOPOLOGY = os.path.join(ROOT, "tests", "integration", "vpn_topology.sh")
SERVERS = os.path.join(ROOT, "tests", "integration", "vpn_servers.py")
PREFIX = f"vr{os.getpid() % 100000}"
CLIENT_NS, NET_NS, UP_NS = f"{PREFIX}-client", f"{PREFIX}-net", f"{PREFIX}-up"
UPSTREAM_ADDR = "203.0.113.10"
WEB = "198.51.100.10"
NAME = "site.tunnel.test"
RESET_PORT = 5
ECHO_PORT = 7
ROUTES_LINE = "velt-tun: routes applied (gateway 192.0.2.1)"

CONFIG = f'''mixed_listen = "127.0.0.1:0"

[[upstreams]]
id = "up"
server = "{UPSTREAM_ADDR}:8443"
sni = "localhost"
uuid = "{UUID}"

[routing]
default_action = {{ kind = "direct" }}

[[routing.rules]]
match_domain_suffix = ["tunnel.test"]
action = {{ kind = "proxy", upstream = "up" }}

[dns]
listen = "127.0.0.1:53"
upstream_direct = "198.51.100.153:53"

[tun]
enabled = true
interface_name = "velt0"
address = "10.7.0.2/24"
dns_servers = ["127.0.0.1"]
split_direct = true
'''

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


def ns(name, argv, **kw):
    return subprocess.Popen(["ip", "netns", "exec", name, *argv], **kw)


def wait_line(proc, predicate, limit):
    end = time.monotonic() + limit
    lines = []
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if predicate(lines[-1]):
            return lines
    raise RuntimeError(f"no expected line within {limit} s: {lines[-5:]}")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--count", type=int, default=3000)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--pause", type=float, default=15.0, help="seconds after the burst before the window")
    ap.add_argument("--window", type=float, default=10.0, help="seconds of the CPU window")
    args = ap.parse_args()
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print("vpn_reset_idle: needs root and /dev/net/tun", file=sys.stderr)
        return 77
    client_bin = os.path.join(args.build, "src", "velt-client")
    upstream_bin = os.path.join(args.build, "tests", "peer", "velt-test-upstream")
    procs = []
    d = tempfile.mkdtemp(prefix="velt-reset-idle-")
    subprocess.run(["sh", TOPOLOGY, "up", PREFIX], check=True, timeout=120)
    try:
        servers = ns(NET_NS, [sys.executable, SERVERS, "--run-seconds", "600"], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, text=True)
        procs.append(servers)
        wait_line(servers, lambda l: l == "ready", 30)
        resetter = ns(NET_NS, [sys.executable, "-c", RESET_SERVER], stdout=subprocess.PIPE, text=True)
        procs.append(resetter)
        wait_line(resetter, lambda l: l == "ready", 30)
        upstream = ns(UP_NS, [upstream_bin, "--listen", f"{UPSTREAM_ADDR}:8443", "--documentation-nets", "--host",
                              f"{NAME}={WEB}", "--uuid", UUID, "--run-seconds", "600", "--cert-dir",
                              os.path.join(d, "certs")], stdout=subprocess.PIPE, text=True)
        procs.append(upstream)
        wait_line(upstream, lambda l: l.startswith("velt-test-upstream listening"), 60)
        config = os.path.join(d, "client.toml")
        with open(config, "w") as f:
            f.write(CONFIG)
        env = dict(os.environ, VELT_CONTROL_SOCKET=os.path.join(d, "control.sock"))
        client = ns(CLIENT_NS, [client_bin, "--config", config], stdout=subprocess.PIPE,
                    stderr=subprocess.DEVNULL, text=True, env=env)
        procs.append(client)
        wait_line(client, lambda l: l == ROUTES_LINE, 60)
        # Warm: a few connections first, so the burst is measured against a
        # client whose pool and buffers are in use already.
        subprocess.run(["ip", "netns", "exec", CLIENT_NS, sys.executable, "-c", CONNECTOR, "20"],
                       capture_output=True, timeout=120)
        time.sleep(2)
        rss_before = rss_kib(client.pid)
        started = time.monotonic()
        run = subprocess.run(["ip", "netns", "exec", CLIENT_NS, sys.executable, "-c", CONNECTOR, str(args.count)],
                             capture_output=True, text=True, timeout=600)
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
    finally:
        stop_all(procs, PREFIX, d)


def stop_all(procs, prefix, workdir):
    """Ends the programs, last started first (the last, the client, with
    SIGINT so that it removes its routes), then the namespaces of `prefix`
    and `workdir`."""
    for p in reversed(procs):
        if p.poll() is None:
            p.send_signal(signal.SIGINT if p is procs[-1] else signal.SIGTERM)
            try:
                p.wait(timeout=30)
            except subprocess.TimeoutExpired:
                p.kill()
    subprocess.run(["sh", TOPOLOGY, "down", prefix], timeout=120)
    subprocess.run(["rm", "-rf", workdir])


if __name__ == "__main__":
    sys.exit(main())
