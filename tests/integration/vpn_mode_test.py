"""VPN mode end to end, in the network namespaces of vpn_topology.sh: the
client runs with its tun device, and ordinary programs in its namespace
(curl, Python sockets), with no proxy settings, reach the servers of the
"internet" namespace through it: a name the split-DNS server on
127.0.0.1:53 answers with a fake address goes through the tunnel (the test
upstream reaches the server), a direct address goes out through the
physical gateway (split_direct), a blocked target is refused, UDP travels
both ways through the tunnel, a direct TCP connection echoes for 15 s
without a host route, and `ip route` shows the managed routes while the
client runs and none of them after SIGINT or after `kill -9` and a restart
(nor the host route of a direct game flow's lease). Also the start-up lines,
in order, on their streams.

A paused reader: a program that stops reading a long download through the
tunnel does not hold up 16 parallel 1 MB fetches through the adapter (all
intact within 10 s, the client's memory growing by at most 64 MiB), and one
that resumes within 5 s gets every byte; with every stream on one pooled
connection and with the shipped pool settings.

A port scan: a burst of connects to a silent address gets answers only up
to the client's share per destination of connections waiting for their way
out (the other SYNs wait in the scanning program's kernel, and the client
makes no more direct connects than that share), while connections whose way
out is open hold no share (more of them stay open to one address); a scan of closed ports
through the tunnel ends connect by connect; fetches through the tunnel all
arrive intact meanwhile.

Game traffic: a program (run by a copy of the Python interpreter named as
the configuration's game process, "game.exe") sends UDP to the game
server's port 7777 on a direct route: it leaves through the physical link
with a host-route lease (the client's route protocol) that `ip route` shows
until the client ends. With native UDP on, a flow to a realtime voice relay
port behind a tunnel route travels over the native side channel, in the
legacy and the canonical format. The client's lines and the counters of its
status document (read through the control socket) tell the path.

Needs root, `ip netns`, /dev/net/tun and curl; exits with 77 (skipped)
without them.

Usage: vpn_mode_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import ipaddress
import json
import re
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_support import (FETCH_DEADLINE, FETCHES, LONG_DOWNLOAD_SIZE, PAUSE, PAUSED_READER_POOLS,  # noqa: E402
                             RSS_GROWTH_LIMIT, SKIPPED, SMALL_QUARANTINE, STALL_RESET, STARTUP_LIMIT, UUID, RssWatch,
                             long_download, rss_bound_applies, sha256)
from vpn_servers import BLOB_SIZE, DOWNLOAD_PORT, blob  # noqa: E402
from velt_run import BUILD_LINE, config_summary  # noqa: E402
from vpn_config import (DIRECT_DNS, GATEWAY, ROUTES_LINE, SPLIT_DIRECT, TUNNEL_RULE, UPSTREAM_ADDR,  # noqa: E402
                        UPSTREAM_DIRECT, WEB, client_config)

CLIENT = os.path.abspath(sys.argv.pop(1))
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = os.path.abspath(sys.argv.pop(1))
HERE = os.path.dirname(os.path.abspath(__file__))
TOPOLOGY = os.path.join(HERE, "vpn_topology.sh")
SERVERS = os.path.join(HERE, "vpn_servers.py")
SCAN = os.path.join(HERE, "vpn_scan.py")

PREFIX = f"vt{os.getpid() % 1000000}"
CLIENT_NS, NET_NS, UP_NS = f"{PREFIX}-client", f"{PREFIX}-net", f"{PREFIX}-up"
CLIENT_PHYS = "192.0.2.2"
BLOCKED = "198.51.100.66"
BYPASSED = "198.51.100.200"
SILENT = "198.51.100.77"
GAME = "198.51.100.20"
GAME_PORT = 7777
VOICE_PORT = 3478  # a realtime voice relay port: such flows take native UDP when it is on
TUNNEL_NAME = "site.tunnel.test"
GAME_NAME = "game.tunnel.test"
GAME_EXE = "game.exe"
ADAPTER_ADDR = "10.7.0.2"
VELT_CTL = os.path.join(SOURCE_DIR, "scripts", "velt-ctl")
ROUTE_PROTO = "118"
TURBOPLAY_WARNING = "Turboplay UDP unavailable. Game traffic is not sent through TCP fallback to avoid high ping."
FAKE_RANGE = ipaddress.ip_network("198.18.0.0/15")
ECHO_SECONDS = 15

# A direct name that the direct DNS server answers with many addresses, and
# that server: on 198.51.100.153:53 in the "internet", it answers every A
# question with LOOKUP_ADDRESSES addresses, and the client's split DNS pins a
# host route for each of them before it answers.
MANY_NAME = "many.direct.test"
LOOKUP_ADDRESSES = [f"198.51.100.{100 + i}" for i in range(90)]
DNS_PROGRAM = (
    "import socket, sys\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.bind((sys.argv[1], 53))\n"
    "answers = [bytes(int(x) for x in a.split('.')) for a in sys.argv[2:]]\n"
    "print('ready', flush=True)\n"
    "while True:\n"
    "    q, peer = s.recvfrom(512)\n"
    "    end = 12\n"
    "    while end < len(q) and q[end] != 0:\n"
    "        end += 1 + q[end]\n"
    "    r = bytearray(q[:2] + bytes([0x81, 0x80, 0, 1, 0, len(answers), 0, 0, 0, 0]) + q[12:end + 5])\n"
    "    for a in answers:\n"
    "        r += b'\\xc0\\x0c\\x00\\x01\\x00\\x01\\x00\\x00\\x00\\x3c\\x00\\x04' + a\n"
    "    s.sendto(bytes(r), peer)\n")

# Environment of the programs run in the client namespace: no proxy at all.
PLAIN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

SUMMARY = config_summary(tun_enabled=True, default_upstream="up")
ACTIVE_LINE = "velt-tun: Tidewater adapter `velt0` active (MTU 1420)"

# The routes the client manages, as `ip route` shows them (line starts).
MANAGED_V4 = ["0.0.0.0/1 dev velt0", "128.0.0.0/1 dev velt0", f"{UPSTREAM_ADDR} via {GATEWAY} dev phys0",
              f"198.51.100.128/25 via {GATEWAY} dev phys0"]
MANAGED_V6 = ["blackhole ::/1", "blackhole 8000::/1"]

CONFIG = client_config(rules=[TUNNEL_RULE, f'match_cidr = ["{BLOCKED}/32"]\naction = {{ kind = "block" }}\n'],
                       top=f'turboplay_process_names = ["{GAME_EXE}"]\n', dns=UPSTREAM_DIRECT,
                       tun='bypass_routes = ["198.51.100.128/25"]\n' + SPLIT_DIRECT)
QUIT_CONFIG = CONFIG.replace(UPSTREAM_DIRECT, UPSTREAM_DIRECT + "split_direct_real_dns = true\n")

# The same with the native UDP side channel on for game traffic; the
# canonical variant sets up canonical sessions on its connections.
NATIVE_SETTINGS = "native_udp_enabled = true\nnative_udp_game_realtime_enabled = true\n"
NATIVE_CONFIGS = {
    "legacy": NATIVE_SETTINGS + CONFIG,
    "canonical": NATIVE_SETTINGS + "canonical_session_enabled = true\n" + CONFIG,
}

# Sends "game 0", "game 1", ... to HOST PORT (a name is looked up first) from
# one socket bound to BIND (default: the wildcard address) and prints "local
# PORT" first, then "SOURCE SOURCE_PORT REPLY" per reply; with COUNT replies
# expected (0: send one datagram, then keep the socket until a line comes on
# standard input).
GAME_PROGRAM = (
    "import socket, sys\n"
    "host, port, count = socket.gethostbyname(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])\n"
    "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
    "s.settimeout(20)\n"
    "s.bind((sys.argv[4] if len(sys.argv) > 4 else '0.0.0.0', 0))\n"
    "print('local', s.getsockname()[1], flush=True)\n"
    "if count == 0:\n"
    "    s.sendto(b'game 0', (host, port))\n"
    "    print('sent', flush=True)\n"
    "    sys.stdin.readline()\n"
    "for i in range(count):\n"
    "    s.sendto(b'game %d' % i, (host, port))\n"
    "    data, addr = s.recvfrom(2048)\n"
    "    print(addr[0], addr[1], data.decode(), flush=True)\n")


# Paused reader: downloads HOST PORT, prints "paused" after the first 64 KiB
# and reads no more until a line comes on standard input; after "resume" it
# reads to the end and prints "got LENGTH SHA256" of the whole download.
PAUSED_PROGRAM = (
    "import hashlib, socket, sys\n"
    f"sys.path.insert(0, {HERE!r})\n"
    "from inbound_support import read_exactly\n"
    "s = socket.create_connection((socket.gethostbyname(sys.argv[1]), int(sys.argv[2])), timeout=60)\n"
    "digest = hashlib.sha256(read_exactly(s, 1 << 16))\n"
    "size = 1 << 16\n"
    "print('paused', flush=True)\n"
    "if sys.stdin.readline().strip() == 'resume':\n"
    "    while True:\n"
    "        chunk = s.recv(1 << 20)\n"
    "        if not chunk:\n"
    "            break\n"
    "        digest.update(chunk)\n"
    "        size += len(chunk)\n"
    "    print('got', size, digest.hexdigest(), flush=True)\n")
# COUNT parallel fetches of http://HOST/blob.bin within SECONDS: prints their
# outcomes as one JSON list.
FETCH_PROGRAM = (
    "import json, socket, sys\n"
    f"sys.path.insert(0, {HERE!r})\n"
    "from inbound_support import fetch_all\n"
    "address = socket.gethostbyname(sys.argv[1])\n"
    "print(json.dumps(fetch_all(lambda timeout: socket.create_connection((address, 80), timeout=timeout),\n"
    "                           int(sys.argv[2]), float(sys.argv[3]))), flush=True)\n")

# Opens COUNT connections to HOST's echo port one after the other, each
# echoing its own few bytes, keeps them all, prints "held COUNT" and waits
# for standard input to close.
HELD_ECHO_PROGRAM = (
    "import socket, sys\n"
    "held = []\n"
    "for i in range(int(sys.argv[2])):\n"
    "    s = socket.create_connection((sys.argv[1], 7), timeout=20)\n"
    "    sent, got = b'echo %d' % i, b''\n"
    "    s.sendall(sent)\n"
    "    while len(got) < len(sent):\n"
    "        chunk = s.recv(64)\n"
    "        if not chunk:\n"
    "            break\n"
    "        got += chunk\n"
    "    if got != sent:\n"
    "        sys.exit(f'connection {i} echoed {got!r}')\n"
    "    held.append(s)\n"
    "print('held', len(held), flush=True)\n"
    "sys.stdin.read()\n")


def skip_reason(tools=("ip", "curl")):
    """Why the namespace tests cannot run here (root, /dev/net/tun, `tools`,
    a namespace with a tun device in it), or None."""
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    for tool in tools:
        if shutil.which(tool) is None:
            return f"{tool} is not installed"
    probe = f"{PREFIX}-probe"
    made = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if made.returncode != 0:
        return f"network namespaces are unavailable ({made.stderr.strip()})"
    try:
        tun = subprocess.run(["ip", "netns", "exec", probe, "ip", "tuntap", "add", "dev", "t0", "mode", "tun"],
                             capture_output=True, text=True)
        if tun.returncode != 0:
            return f"tun devices are unavailable ({tun.stderr.strip()})"
    finally:
        subprocess.run(["ip", "netns", "delete", probe], capture_output=True)
    return None


def in_ns(ns, *argv, timeout=60, check=False):
    out = subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True, timeout=timeout,
                         env=PLAIN_ENV)
    if check and out.returncode != 0:
        raise AssertionError(f"{argv} failed ({out.returncode}): {out.stdout} {out.stderr}")
    return out


def managed_routes():
    """The managed routes present in the client namespace, one entry per
    matching `ip route` line (so a duplicate shows twice)."""
    v4 = in_ns(CLIENT_NS, "ip", "-4", "route", "show", check=True).stdout.splitlines()
    v6 = in_ns(CLIENT_NS, "ip", "-6", "route", "show", check=True).stdout.splitlines()
    found = []
    for lines, wanted in ((v4, MANAGED_V4), (v6, MANAGED_V6)):
        for line in lines:
            found += [w for w in wanted if line.startswith(w + " ") or line == w]
    return sorted(found)


ALL_MANAGED = sorted(MANAGED_V4 + MANAGED_V6)


def host_route(address):
    """The host route to `address` in the client namespace, or empty."""
    return in_ns(CLIENT_NS, "ip", "-4", "route", "show", f"{address}/32", check=True).stdout.strip()


def direct_connects_to(address):
    """How many of the client's direct connects to `address` are under way:
    sockets of the client namespace in SYN-SENT from the physical address
    (the programs' own connects go to the adapter's side)."""
    out = in_ns(CLIENT_NS, "ss", "-Htn", "state", "syn-sent", "src", CLIENT_PHYS, "dst", address, check=True)
    return len(out.stdout.splitlines())


def wait_until(predicate, timeout):
    """Polls `predicate` until it holds, for at most `timeout` seconds."""
    give_up = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= give_up:
            return False
        time.sleep(0.1)
    return True


def route_monitor():
    """`ip -4 monitor route` in the client namespace, returned once it is
    listening: a probe route added and deleted shows up in it."""
    monitor = Process(CLIENT_NS, ["ip", "-4", "monitor", "route"])
    for _ in range(60):
        in_ns(CLIENT_NS, "ip", "-4", "route", "add", "blackhole", "192.0.2.250/32", check=True)
        seen = monitor.wait_line(lambda l: "192.0.2.250" in l, timeout=0.5)
        in_ns(CLIENT_NS, "ip", "-4", "route", "del", "blackhole", "192.0.2.250/32", check=True)
        if seen:
            return monitor
    monitor.stop()
    raise AssertionError(f"route monitor never listened: {monitor.lines()}")


def route_lines(prefix):
    """`ip route` lines for exactly `prefix` in the client namespace."""
    out = in_ns(CLIENT_NS, "ip", "-4", "route", "show", "exact", prefix, check=True).stdout
    return [line.strip() for line in out.splitlines()]


def run_game_program(interpreter, host, count, port=None, bind=None):
    """GAME_PROGRAM under `interpreter` in the client namespace: (its local
    port, the reply lines)."""
    out = in_ns(CLIENT_NS, interpreter, "-c", GAME_PROGRAM, host, str(port or GAME_PORT), str(count),
                *([bind] if bind else []))
    if out.returncode != 0:
        raise AssertionError(f"game program failed: {out.stdout} {out.stderr}")
    lines = out.stdout.splitlines()
    return int(lines[0].split()[1]), lines[1:]


def status():
    """The client's status document, through its control socket."""
    out = subprocess.run([sys.executable, VELT_CTL, "--endpoint", STATE["control"], "status"], capture_output=True,
                         text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"velt-ctl status failed: {out.stderr}")
    return json.loads(out.stdout)


def counters_moved(before, after):
    """Counters that changed between two status documents, by how much."""
    a, b = before["transport_counters"], after["transport_counters"]
    return {k: b[k] - a[k] for k in b if b[k] != a[k]}


def curl(url):
    """curl in the client namespace: (exit status, body)."""
    out = in_ns(CLIENT_NS, "curl", "-4", "-sS", "--max-time", "30", url)
    return out.returncode, out.stdout


class Process:
    """A program in a namespace whose output lines are collected."""

    def __init__(self, ns, argv, env_extra=None):
        env = dict(PLAIN_ENV)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
        env.update(env_extra or {})
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, text=True, bufsize=1)
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self.out, self.err = [], []
        self._pumps_ended = 0
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.out), daemon=True).start()
        threading.Thread(target=self._pump, args=(self.proc.stderr, self.err), daemon=True).start()

    def _pump(self, stream, into):
        for line in stream:
            with self._changed:
                into.append(line.rstrip("\n"))
                self._changed.notify_all()
        with self._changed:
            self._pumps_ended += 1
            self._changed.notify_all()

    def lines(self):
        with self._lock:
            return list(self.out), list(self.err)

    def wait_line(self, predicate, stream="out", timeout=STARTUP_LIMIT):
        """Waits until a line of `stream` satisfies `predicate`; True when one did."""
        deadline = time.monotonic() + timeout
        lines = self.out if stream == "out" else self.err
        with self._changed:
            while True:
                if any(predicate(l) for l in lines):
                    return True
                left = deadline - time.monotonic()
                # Both streams at their end: no line can come any more.
                if left <= 0 or self._pumps_ended == 2:
                    return False
                self._changed.wait(left)

    def wait_output_end(self, timeout=30):
        """Waits until both output streams have ended (the program has
        exited and every line is in); True when they did."""
        with self._changed:
            return self._changed.wait_for(lambda: self._pumps_ended == 2, timeout)

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=30)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except Exception:  # a reader thread may still hold it
                pass


STATE = {}


def start_client(config=None, env_extra=None):
    client = Process(CLIENT_NS, [CLIENT, "--config", config or STATE["config"]],
                     {"VELT_CONTROL_SOCKET": STATE["control"], **(env_extra or {})})
    ok = client.wait_line(lambda l: l == ROUTES_LINE) and client.wait_line(
        lambda l: l.startswith("velt-client routing default action: "))
    if not ok:
        out, err = client.lines()
        client.stop(signal.SIGINT)
        raise AssertionError(f"client did not start with its routes: {out} {err}")
    return client


def end_client(test, client, how):
    """Ends `client` through its control socket (`how` is "quit": exit
    status 0) or with the signal `how` (ended by that signal), and checks
    that it ended so."""
    if how == "quit":
        out = subprocess.run([sys.executable, VELT_CTL, "--endpoint", STATE["control"], "quit"],
                             capture_output=True, text=True, timeout=60)
        test.assertEqual(out.returncode, 0, out.stderr)
        test.assertEqual(client.proc.wait(timeout=60), 0, client.lines())
    else:
        client.proc.send_signal(how)
        test.assertEqual(client.proc.wait(timeout=60), -how, client.lines())


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-vpn-")
    STATE["dir"] = d
    subprocess.run(["sh", TOPOLOGY, "up", PREFIX], check=True, timeout=120)
    servers = Process(NET_NS, [sys.executable, SERVERS, "--run-seconds", "640"])
    STATE["servers"] = servers
    if not servers.wait_line(lambda l: l == "ready", timeout=30):
        raise RuntimeError(f"servers did not start: {servers.lines()}")
    upstream = Process(UP_NS, [UPSTREAM, "--listen", f"{UPSTREAM_ADDR}:8443", "--documentation-nets",
                               "--host", f"{TUNNEL_NAME}={WEB}", "--host", f"{GAME_NAME}={GAME}", "--uuid", UUID,
                               "--run-seconds", "640",
                               "--cert-dir", os.path.join(d, "certs")])
    STATE["upstream"] = upstream
    if not upstream.wait_line(lambda l: l.startswith(f"velt-test-upstream listening on {UPSTREAM_ADDR}:8443")):
        raise RuntimeError(f"test upstream did not start: {upstream.lines()}")
    path = os.path.join(d, "client.toml")
    with open(path, "w") as f:
        f.write(CONFIG)
    STATE["config"] = path
    for name, text in NATIVE_CONFIGS.items():
        with open(os.path.join(d, f"native-{name}.toml"), "w") as f:
            f.write(text)
    for name, pool in PAUSED_READER_POOLS.items():
        with open(os.path.join(d, f"paused-{name.replace(' ', '-')}.toml"), "w") as f:
            f.write(pool + CONFIG)
    STATE["control"] = os.path.join(d, "control.sock")
    # The game: an interpreter whose image is named as the configuration's
    # game process.
    STATE["game"] = os.path.join(d, GAME_EXE)
    shutil.copy(os.path.realpath(sys.executable), STATE["game"])
    STATE["client"] = start_client()


def tearDownModule():
    for key in ("client", "upstream", "servers"):
        if key in STATE:
            STATE[key].stop(signal.SIGINT if key == "client" else signal.SIGTERM)
    subprocess.run(["sh", TOPOLOGY, "down", PREFIX], timeout=120)
    shutil.rmtree(STATE.get("dir", ""), ignore_errors=True)


class VpnMode(unittest.TestCase):
    """Run in name order: the route life-cycle cases stop and restart the
    client, so they come last."""

    def test_10_startup_lines_in_order_on_their_streams(self):
        out, err = STATE["client"].lines()
        tun_lines = [l for l in out if l.startswith("velt-tun: ")]
        self.assertEqual(len(tun_lines), 3, out)
        # The adapter the topology made is opened, not created.
        self.assertRegex(tun_lines[0], r"^velt-tun: wintun driver version \d+\.\d+; adapter `velt0` reused-leftover$")
        self.assertEqual(tun_lines[1:], [ACTIVE_LINE, ROUTES_LINE])
        rest = [l for l in out if not l.startswith(("velt-tun: ", "velt-client warm pool: "))]
        self.assertEqual(len(rest), 5, out)
        self.assertEqual(rest[:3], [BUILD_LINE.rstrip("\n"), SUMMARY,
                                    "velt-dns: split-DNS resolver listening on 127.0.0.1:53"])
        self.assertRegex(rest[3], r"^velt-client mixed inbound \(SOCKS5 \+ HTTP CONNECT\) listening on 127\.0\.0\.1:\d+$")
        self.assertEqual(rest[4], "velt-client routing default action: direct")
        # The VPN task starts after the split-DNS step; its lines interleave
        # freely with the later start-up lines.
        self.assertGreater(out.index(tun_lines[0]), out.index(rest[2]))
        pinned = err.index(f"upstream `up` pinned to [{UPSTREAM_ADDR}:8443]")
        interface = [i for i, l in enumerate(err) if l.startswith("[routes] using Windows interface ")]
        self.assertEqual(len(interface), 1, err)
        self.assertRegex(err[interface[0]], r"^\[routes\] using Windows interface \d+ alias `velt0`$")
        self.assertGreater(interface[0], pinned)
        self.assertEqual([l for l in err if l.startswith(("tun: ", "warn: ", "velt-tun: "))], [])

    def test_20_fake_address_name_goes_through_the_tunnel(self):
        answer = in_ns(CLIENT_NS, "dig", "+short", "+tries=1", "+time=10", "@127.0.0.1", TUNNEL_NAME, "A")
        addresses = answer.stdout.split()
        self.assertEqual(len(addresses), 1, answer)
        self.assertIn(ipaddress.ip_address(addresses[0]), FAKE_RANGE)
        status, body = curl(f"http://{TUNNEL_NAME}/")
        self.assertEqual((status, body), (0, f"hello {WEB} from {UPSTREAM_ADDR}\n"))

    def test_30_direct_address_leaves_through_the_physical_gateway(self):
        status, body = curl(f"http://{WEB}/")
        self.assertEqual((status, body), (0, f"hello {WEB} from {CLIENT_PHYS}\n"))
        # A bypass route takes the kernel there without the adapter.
        status, body = curl(f"http://{BYPASSED}/")
        self.assertEqual((status, body), (0, f"hello {BYPASSED} from {CLIENT_PHYS}\n"))

    def test_35_parallel_direct_fetches_of_one_address_all_arrive(self):
        # As a browser opens them. The client's direct sockets are tied to
        # the physical interface and add no host route, which would take the
        # programs' other connections to the address (those the adapter
        # carries) out of the physical interface while it is in.
        monitor = route_monitor()
        results = [None] * 20

        def fetch(i):
            results[i] = curl(f"http://{WEB}/")

        threads = [threading.Thread(target=fetch, args=(i,)) for i in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
        monitor.stop()
        self.assertEqual(results, [(0, f"hello {WEB} from {CLIENT_PHYS}\n")] * len(results))
        self.assertEqual([l for l in monitor.lines()[0] if WEB in l], [])
        self.assertEqual(host_route(WEB), "")
        self.assertEqual([l for l in STATE["client"].lines()[1] if "File exists" in l or "exit 2" in l], [])

    def test_36_direct_fetch_goes_through_while_connects_to_a_silent_address_wait(self):
        hanging = []
        try:
            hanging = [Process(CLIENT_NS, ["curl", "-4", "-sS", "--max-time", "60", f"http://{SILENT}/"])
                       for _ in range(4)]
            self.assertTrue(wait_until(lambda: direct_connects_to(SILENT) == len(hanging), timeout=30))
            started = time.monotonic()
            self.assertEqual(curl(f"http://{WEB}/"), (0, f"hello {WEB} from {CLIENT_PHYS}\n"))
            self.assertLess(time.monotonic() - started, 3)
            self.assertTrue(all(h.proc.poll() is None for h in hanging))
            # The waiting connects give up at the connect limit (21 s).
            self.assertTrue(wait_until(lambda: direct_connects_to(SILENT) == 0, timeout=60))
        finally:
            for h in hanging:
                h.stop(signal.SIGKILL)
        self.assertEqual(host_route(SILENT), "")

    def test_40_blocked_target_is_refused(self):
        status, body = curl(f"http://{BLOCKED}/")
        self.assertNotEqual(status, 0, body)
        self.assertEqual(body, "")
        # A later connection's accept is the event after which the blocked
        # one would have been seen.
        marked = len(STATE["servers"].lines()[0])
        self.assertEqual(curl(f"http://{WEB}/")[0], 0)
        self.assertTrue(STATE["servers"].wait_line(lambda l: l.startswith(f"accept {WEB}:80"), timeout=10))
        accepts = STATE["servers"].lines()[0]
        self.assertEqual([l for l in accepts if l.startswith(f"accept {BLOCKED}:")], [], accepts[marked:])

    def test_50_udp_both_ways(self):
        program = (
            "import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            "s.settimeout(20)\n"
            "host = socket.gethostbyname(sys.argv[1])\n"
            "for i in range(3):\n"
            "    s.sendto(b'ping %d' % i, (host, 7))\n"
            "    data, addr = s.recvfrom(2048)\n"
            "    print(addr[0], data.decode())\n")
        out = in_ns(CLIENT_NS, sys.executable, "-c", program, TUNNEL_NAME)
        self.assertEqual(out.returncode, 0, out.stderr)
        lines = out.stdout.splitlines()
        self.assertEqual(len(lines), 3, out)
        # The replies come from the fake address the program sent to; the
        # server saw them from the upstream.
        source = lines[0].split()[0]
        self.assertIn(ipaddress.ip_address(source), FAKE_RANGE)
        self.assertEqual(lines, [f"{source} ping {i} from {UPSTREAM_ADDR}" for i in range(3)])

    def test_60_direct_connection_echoes_with_no_host_route(self):
        program = (
            "import socket, sys, time\n"
            "s = socket.create_connection((sys.argv[1], 7), timeout=20)\n"
            "print('local', s.getsockname()[0], flush=True)\n"
            "sys.stdin.readline()\n"
            "started = time.monotonic()\n"
            "count = 0\n"
            "while time.monotonic() - started < float(sys.argv[2]) and count < 1000000:\n"
            "    message = b'echo %d\\n' % count\n"
            "    s.sendall(message)\n"
            "    got = b''\n"
            "    while len(got) < len(message):\n"
            "        chunk = s.recv(len(message) - len(got))\n"
            "        if not chunk: sys.exit('closed after %d echoes' % count)\n"
            "        got += chunk\n"
            "    if got != message: sys.exit('wrong echo %r' % got)\n"
            "    count += 1\n"
            "print('echoed', count, 'for', round(time.monotonic() - started), 'seconds', flush=True)\n")
        monitor = route_monitor()
        echo = Process(CLIENT_NS, [sys.executable, "-c", program, WEB, str(ECHO_SECONDS)])
        try:
            self.assertTrue(echo.wait_line(lambda l: l.startswith("local "), timeout=30), echo.lines())
            self.assertEqual(host_route(WEB), "")
            echo.proc.stdin.write("go\n")
            echo.proc.stdin.flush()
            self.assertTrue(echo.wait_line(lambda l: l.startswith("echoed "), timeout=ECHO_SECONDS + 60),
                            echo.lines())
            self.assertEqual(echo.proc.wait(timeout=30), 0, echo.lines())
            final = echo.lines()[0][-1].split()
            self.assertGreater(int(final[1]), 0)
            self.assertGreaterEqual(int(final[3]), ECHO_SECONDS)
        finally:
            echo.stop()
            monitor.stop()
        self.assertEqual([l for l in monitor.lines()[0] if WEB in l], [])
        # The server saw it from the physical address: it never went through
        # the adapter.
        self.assertIn(f"accept {WEB}:7 from {CLIENT_PHYS}", STATE["servers"].lines()[0])

    def test_71_direct_game_flow_leaves_through_the_physical_link_with_a_lease(self):
        client = STATE["client"]
        prefix = f"{GAME}/32"
        self.assertEqual(route_lines(prefix), [])
        before = status()
        port, replies = run_game_program(STATE["game"], GAME, 3)
        # The game server saw the datagrams from the client's physical
        # address: they did not go through the tunnel.
        self.assertEqual(replies, [f"{GAME} {GAME_PORT} game {i} from {CLIENT_PHYS}" for i in range(3)])
        out, err = client.lines()
        active = [l for l in err if l.startswith("tun-udp: direct UDP egress active: ")]
        self.assertEqual(len(active), 1, err)
        self.assertRegex(active[0], rf"^tun-udp: direct UDP egress active: client_local_port={port}, "
                                    rf"target={re.escape(GAME)}:{GAME_PORT}, direct_socket_local=0\.0\.0\.0:\d+$")
        # The program holds its own port, so the direct socket takes another.
        self.assertIn(f"tun-udp: direct UDP could not bind app source port {port} (Address already in use "
                      "(os error 98)); using an ephemeral physical UDP port", err)
        # The lease's host route through the gateway, with the client's
        # route protocol.
        self.assertEqual(route_lines(prefix), [f"{GAME} via {GATEWAY} dev phys0 proto {ROUTE_PROTO} metric 1"])
        # Only the first datagram came through the adapter: once the lease's
        # route is in, the kernel sends the program's later datagrams to the
        # server past the adapter too, and the answers come straight back.
        moved = counters_moved(before, status())
        self.assertEqual(moved.get("tun_udp_replies_sent"), 1, moved)
        self.assertEqual(moved.get("data_bytes_sent"), len("game 0"), moved)
        self.assertNotIn("tun_udp_flows_opened", moved)
        self.assertEqual([l for l in err if l.startswith("tun-udp: native UDP")], [])

    def test_72_game_process_flow_on_a_tunnel_route_is_refused_without_native_udp(self):
        # The game's socket is bound to the adapter's address: the owner
        # tables match a flow's source exactly, so a socket bound to the
        # wildcard address is not found for it.
        # The socket stays open until the client has answered the datagram:
        # the owner of a socket already closed cannot be found.
        client = STATE["client"]
        before = status()
        self.assertIsNone(before.get("turboplay_warning"), before)
        refusal = (f"Turboplay UDP unavailable for {GAME_NAME}:{GAME_PORT}; legacy UDP_ASSOCIATE fallback is "
                   "forbidden to avoid high ping (native UDP is disabled for Turboplay)")
        game = Process(CLIENT_NS, [STATE["game"], "-c", GAME_PROGRAM, GAME_NAME, str(GAME_PORT), "0", ADAPTER_ADDR])
        try:
            self.assertTrue(game.wait_line(lambda l: l == "sent", timeout=30), game.lines())
            self.assertTrue(client.wait_line(lambda l: l == refusal, stream="err", timeout=30), client.lines())
            game.proc.stdin.write("done\n")
            game.proc.stdin.flush()
            self.assertEqual(game.proc.wait(timeout=30), 0, game.lines())
        finally:
            game.stop()
        port = int(game.lines()[0][0].split()[1])
        # A program of another name sending the same from the same address
        # takes a pooled association through the tunnel.
        _, replies = run_game_program(sys.executable, GAME_NAME, 2, bind=ADAPTER_ADDR)
        self.assertEqual(len(replies), 2, replies)
        fake = replies[0].split()[0]
        self.assertIn(ipaddress.ip_address(fake), FAKE_RANGE)
        self.assertEqual(replies, [f"{fake} {GAME_PORT} game {i} from {UPSTREAM_ADDR}" for i in range(2)])
        after = status()
        moved = counters_moved(before, after)
        # One association (the other program's), two replies; the game's
        # datagram went nowhere.
        self.assertEqual(moved.get("tun_udp_flows_opened"), 1, moved)
        self.assertEqual(moved.get("tun_udp_replies_sent"), 2, moved)
        self.assertEqual(moved.get("data_bytes_sent"), 2 * len("game 0"), moved)
        self.assertEqual(after.get("turboplay_warning"), TURBOPLAY_WARNING, after)
        out, err = client.lines()
        self.assertEqual([l for l in err if l.startswith("Turboplay UDP unavailable")], [refusal])
        self.assertEqual([l for l in err if l.startswith("tun-udp: realtime target")], [])
        self.assertNotIn(f"client_local_port={port},", "\n".join(err))

    def test_80_game_flow_over_native_udp(self):
        # The lease outlives its flow by 120 s and the flow's 60 s idle time;
        # the client's exit removes it with the other system changes.
        previous = STATE.pop("client")
        self.assertTrue(route_lines(f"{GAME}/32"), "the direct game flow's lease")
        previous.stop(signal.SIGINT)
        self.assertEqual(route_lines(f"{GAME}/32"), [])
        self.assertEqual(managed_routes(), [])
        for name in NATIVE_CONFIGS:
            with self.subTest(format=name):
                client = start_client(os.path.join(STATE["dir"], f"native-{name}.toml"))
                try:
                    before = status()
                    port, replies = run_game_program(sys.executable, GAME_NAME, 3, VOICE_PORT)
                    self.assertEqual(len(replies), 3, replies)
                    fake = replies[0].split()[0]
                    self.assertIn(ipaddress.ip_address(fake), FAKE_RANGE)
                    # Relayed by the upstream, answered to the fake address
                    # the game sent to, every payload intact.
                    self.assertEqual(replies,
                                     [f"{fake} {VOICE_PORT} game {i} from {UPSTREAM_ADDR}" for i in range(3)])
                    out, err = client.lines()
                    active = [l for l in err if l.startswith("tun-udp: native UDP side-channel active: ")]
                    self.assertEqual(len(active), 1, err)
                    self.assertRegex(
                        active[0], rf"^tun-udp: native UDP side-channel active: assoc_id=\d+, client_local_port={port}, "
                                   rf"target={re.escape(GAME_NAME)}:{VOICE_PORT}, payload=6 bytes, "
                                   rf"native_socket_local={re.escape(CLIENT_PHYS)}:\d+, "
                                   rf"upstream={re.escape(UPSTREAM_ADDR)}:8443$")
                    self.assertEqual([l for l in err if l.startswith(("Turboplay UDP unavailable", "tun-udp: direct",
                                                                      "tun-udp: realtime target"))], [])
                    moved = counters_moved(before, status())
                    self.assertEqual(moved.get("tun_udp_replies_sent"), 3, moved)
                    self.assertEqual(moved.get("data_bytes_sent"), 3 * len("game 0"), moved)
                    # No association was opened for it.
                    self.assertNotIn("tun_udp_flows_opened", moved)
                finally:
                    client.stop(signal.SIGINT)
                self.assertEqual(managed_routes(), [])
        STATE["client"] = start_client()

    def paused_download(self):
        """A download through the adapter whose reader stops after 64 KiB."""
        paused = Process(CLIENT_NS, [sys.executable, "-c", PAUSED_PROGRAM, TUNNEL_NAME, str(DOWNLOAD_PORT)])
        if not paused.wait_line(lambda l: l == "paused", timeout=60):
            paused.stop(signal.SIGKILL)
            raise AssertionError(f"the download did not start: {paused.lines()}")
        return paused

    def check_fetches(self, outcomes):
        self.assertEqual(outcomes, [["ok", sha256(blob()), BLOB_SIZE]] * FETCHES,
                         "fetches that did not complete intact by the deadline")

    def fetches(self):
        return Process(CLIENT_NS, [sys.executable, "-c", FETCH_PROGRAM, TUNNEL_NAME, str(FETCHES),
                                   str(FETCH_DEADLINE)])

    def fetch_outcomes(self, fetches):
        self.assertTrue(fetches.wait_line(lambda l: l.startswith("["), timeout=FETCH_DEADLINE + 60), fetches.lines())
        return json.loads(fetches.lines()[0][-1])

    def test_85_paused_reader_leaves_the_other_streams_going(self):
        # Through the adapter as through the proxy port: one application
        # stops reading a long download; 16 parallel fetches through the
        # same client still arrive, and a reader that resumes gets it all.
        STATE.pop("client").stop(signal.SIGINT)
        try:
            for name in PAUSED_READER_POOLS:
                with self.subTest(pool=name):
                    client = start_client(os.path.join(STATE["dir"], f"paused-{name.replace(' ', '-')}.toml"),
                                          SMALL_QUARANTINE)
                    try:
                        self.paused_indefinitely(name, client)
                        self.reader_resuming_gets_every_byte(client)
                    finally:
                        client.stop(signal.SIGINT)
        finally:
            STATE["client"] = start_client()

    def paused_indefinitely(self, name, client):
        rss = RssWatch(client.proc.pid)
        paused = self.paused_download()
        try:
            started = time.monotonic()
            fetches = self.fetches()
            try:
                outcomes = self.fetch_outcomes(fetches)
            finally:
                fetches.stop()
            took = time.monotonic() - started
            self.check_fetches(outcomes)
            growth = rss.growth()
            print(f"\n{name}: 16 fetches through the adapter done after {took:.1f} s (with the program's start), "
                  f"RSS growth {growth / (1 << 20):.1f} MiB", file=sys.stderr)
            if rss_bound_applies(CLIENT):
                self.assertLessEqual(growth, RSS_GROWTH_LIMIT, f"RSS grew by {growth >> 20} MiB")
        finally:
            paused.stop(signal.SIGKILL)

    def reader_resuming_gets_every_byte(self, client):
        resets_before = [l for l in client.lines()[1] if STALL_RESET in l]
        paused = self.paused_download()
        paused_at = time.monotonic()
        fetches = self.fetches()
        try:
            # The user pauses (a real pause: it is what is tested).
            time.sleep(max(0.0, PAUSE - (time.monotonic() - paused_at)))
            paused.proc.stdin.write("resume\n")
            paused.proc.stdin.flush()
            self.assertTrue(paused.wait_line(lambda l: l.startswith("got "), timeout=120), paused.lines())
            self.assertEqual(paused.proc.wait(timeout=30), 0, paused.lines())
            # Every byte, and then the orderly end.
            self.assertEqual(paused.lines()[0][-1], f"got {LONG_DOWNLOAD_SIZE} {sha256(long_download())}")
            self.check_fetches(self.fetch_outcomes(fetches))
        finally:
            paused.stop(signal.SIGKILL)
            fetches.stop()
        self.assertEqual([l for l in client.lines()[1] if STALL_RESET in l], resets_before)

    def test_87_port_scan_waits_in_the_scanner_and_leaves_the_fetches_going(self):
        client = STATE["client"]
        # Connects to a silent address wait for their direct connection: a
        # burst of them gets only the destination's share of answers, the
        # rest of the SYNs stay with the scanning program's kernel (which
        # sends them again later), and the client makes no more direct
        # connects than that.
        share, held = 64, 200  # the client's share per destination
        # Connections whose way out is open hold no share: more of them
        # than the share stay open to one address.
        echoes = Process(CLIENT_NS, [sys.executable, "-c", HELD_ECHO_PROGRAM, WEB, str(share + 16)])
        try:
            self.assertTrue(echoes.wait_line(lambda l: l == f"held {share + 16}", timeout=120), echoes.lines())
        finally:
            echoes.stop(signal.SIGKILL)
        scan = Process(CLIENT_NS, [sys.executable, SCAN, SILENT, "1000", str(held), "0"])
        try:
            self.assertTrue(scan.wait_line(lambda l: l == "sent", timeout=60), scan.lines())

            def app_sockets(state):
                out = in_ns(CLIENT_NS, "ss", "-Htn", "state", state, "src", ADAPTER_ADDR, "dst", SILENT, check=True)
                return len(out.stdout.splitlines())

            # Each direct connect times out after 21 s, and a slot freed
            # then goes to a SYN sent again: the counts below hold until then.
            waiting = (share, held - share)
            self.assertTrue(wait_until(lambda: (direct_connects_to(SILENT), app_sockets("syn-sent")) == waiting, 20),
                            (direct_connects_to(SILENT), app_sockets("syn-sent"), app_sockets("established")))
            # Meanwhile fetches through the tunnel all arrive; the direct
            # connects never exceed the share (sampled while they run).
            fetches = Process(CLIENT_NS, [sys.executable, "-c", FETCH_PROGRAM, TUNNEL_NAME, str(FETCHES), "60"])
            samples = []
            try:
                while fetches.proc.poll() is None and len(samples) < 1000:
                    samples.append(direct_connects_to(SILENT))
                    time.sleep(0.1)
                self.check_fetches(self.fetch_outcomes(fetches))
            finally:
                fetches.stop()
            self.assertLessEqual(max(samples + [direct_connects_to(SILENT)]), share, samples)
        finally:
            scan.stop(signal.SIGKILL)
        # A scan of closed ports through the tunnel, with as many connects
        # under way as a scanner keeps: each is answered (the client plays
        # the server) and then closed; meanwhile fetches through the same
        # tunnel all arrive intact.
        scan = Process(CLIENT_NS, [sys.executable, SCAN, GAME_NAME, "20000", "1000", "200"])
        fetches = Process(CLIENT_NS, [sys.executable, "-c", FETCH_PROGRAM, TUNNEL_NAME, str(FETCHES), "60"])
        try:
            self.check_fetches(self.fetch_outcomes(fetches))
            self.assertTrue(scan.wait_line(lambda l: l.startswith("{"), timeout=300), scan.lines())
            outcomes = json.loads(scan.lines()[0][-1])
            # Answered, then ended by the client once the server refused
            # (a reset that may come before the scanner looks).
            self.assertEqual(outcomes.get("connected", 0) + outcomes.get("ECONNRESET", 0), 1000, outcomes)
        finally:
            scan.stop(signal.SIGKILL)
            fetches.stop()
        self.assertEqual(curl(f"http://{TUNNEL_NAME}/"), (0, f"hello {WEB} from {UPSTREAM_ADDR}\n"))
        self.assertIs(client, STATE["client"])

    def test_90_routes_while_running_and_none_after_sigint(self):
        self.assertEqual(managed_routes(), ALL_MANAGED)
        client = STATE.pop("client")
        client.stop(signal.SIGINT)
        self.assertEqual(client.proc.returncode, -signal.SIGINT, client.lines())
        self.assertEqual(managed_routes(), [])

    def test_91_kill_and_restart_leaves_no_routes_behind(self):
        client = start_client()
        self.assertEqual(managed_routes(), ALL_MANAGED)
        # A direct game flow holds its lease's host route through the gateway.
        prefix = f"{GAME}/32"
        run_game_program(STATE["game"], GAME, 1)
        self.assertTrue(route_lines(prefix))
        client.stop(signal.SIGKILL)
        # What a killed client leaves: the routes over the persistent adapter
        # and through the gateway, the IPv6 black holes and the host route.
        self.assertEqual(managed_routes(), ALL_MANAGED)
        self.assertTrue(route_lines(prefix))
        client = start_client()
        STATE["client"] = client
        out, err = client.lines()
        self.assertEqual([l for l in err if l.startswith("tun: ")], [])
        # The killed run's IPv6 black hole went first: adding it again met nothing.
        self.assertEqual([l for l in err if "RTNETLINK" in l], [])
        self.assertEqual(managed_routes(), ALL_MANAGED)
        self.assertEqual(route_lines(prefix), [])
        self.assertEqual(curl(f"http://{TUNNEL_NAME}/"), (0, f"hello {WEB} from {UPSTREAM_ADDR}\n"))
        # SIGTERM releases the system changes as SIGINT does.
        STATE.pop("client").stop(signal.SIGTERM)
        self.assertEqual(client.proc.returncode, -signal.SIGTERM, client.lines())
        self.assertEqual(managed_routes(), [])

    def test_92_quit_or_a_signal_during_lookups_leaves_no_route(self):
        # Split DNS pins a host route for each of the name's 90 addresses
        # before it answers; the client ends while it does so. The routes
        # the exit refuses are its own doing: no failure line for them.
        in_ns(NET_NS, "ip", "addr", "replace", f"{DIRECT_DNS}/32", "dev", "lo", check=True)
        dns = Process(NET_NS, [sys.executable, "-c", DNS_PROGRAM, DIRECT_DNS, *LOOKUP_ADDRESSES])
        config = os.path.join(STATE["dir"], "quit.toml")
        with open(config, "w") as f:
            f.write(QUIT_CONFIG)
        try:
            self.assertTrue(dns.wait_line(lambda l: l == "ready", timeout=30), dns.lines())
            for how in ("quit", signal.SIGINT, signal.SIGTERM):
                with self.subTest(how=str(how)):
                    client = start_client(config)
                    monitor = route_monitor()
                    lookup = Process(CLIENT_NS, ["dig", "+tries=1", "+time=10", "@127.0.0.1", MANY_NAME, "A"])
                    try:
                        self.assertTrue(monitor.wait_line(
                            lambda l: l.startswith(f"{LOOKUP_ADDRESSES[0]} via {GATEWAY} "), timeout=30),
                            (monitor.lines(), client.lines()))
                        end_client(self, client, how)
                        self.assertTrue(client.wait_output_end(), client.lines())
                        out, err = client.lines()
                        self.assertEqual([l for l in err if l.startswith("velt-dns: /32 bypass route ")], [])
                    finally:
                        client.stop(signal.SIGKILL)
                        lookup.stop(signal.SIGKILL)
                        monitor.stop()
                    left = in_ns(CLIENT_NS, "ip", "-4", "route", "show", "proto", ROUTE_PROTO, check=True).stdout
                    self.assertEqual(left, "")
                    self.assertEqual(managed_routes(), [])
        finally:
            dns.stop()
            in_ns(NET_NS, "ip", "addr", "del", f"{DIRECT_DNS}/32", "dev", "lo")


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
