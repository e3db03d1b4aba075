"""VPN mode, in the network namespaces of vpn_topology.sh: direct
connections (split_direct) to a server that accepts and at once resets each
one (linger 0) all end in a reset at the application, however early the
reset comes (during the connect through the physical link, or right after),
and whether or not the application has written first; never in an orderly
end. Three thousand of them, from several threads at once.

Needs root, `ip netns` and /dev/net/tun; exits with 77 (skipped) without them.

Usage: vpn_reset_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from inbound_support import SKIPPED, UUID  # noqa: E402

CLIENT = os.path.abspath(sys.argv.pop(1))
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = os.path.abspath(sys.argv.pop(1))
HERE = os.path.dirname(os.path.abspath(__file__))
TOPOLOGY = os.path.join(HERE, "vpn_topology.sh")

PREFIX = f"vr{os.getpid() % 1000000}"
CLIENT_NS, NET_NS, UP_NS = f"{PREFIX}-client", f"{PREFIX}-net", f"{PREFIX}-up"
UPSTREAM_ADDR = "203.0.113.10"
GATEWAY = "192.0.2.1"
SERVER = "198.51.100.10"
RESET_PORT = 9101
CONNECTIONS = 3000
WORKERS = 16
ROUTES_LINE = f"velt-tun: routes applied (gateway {GATEWAY})"
PLAIN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}

CONFIG = f'''mixed_listen = "127.0.0.1:0"

[[upstreams]]
id = "up"
server = "{UPSTREAM_ADDR}:8443"
sni = "localhost"
uuid = "{UUID}"

[routing]
default_action = {{ kind = "direct" }}

[dns]
listen = "127.0.0.1:53"

[tun]
enabled = true
interface_name = "velt0"
address = "10.7.0.2/24"
dns_servers = ["127.0.0.1"]
split_direct = true
'''

# Accepts on HOST PORT and resets every connection at once (linger 0);
# prints "ready" once listening. Ends when standard input closes.
RESET_SERVER = (
    "import socket, struct, sys, threading\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((sys.argv[1], int(sys.argv[2])))\n"
    "s.listen(4096)\n"
    "def serve():\n"
    "    while True:\n"
    "        c, _ = s.accept()\n"
    "        c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))\n"
    "        c.close()\n"
    "threading.Thread(target=serve, daemon=True).start()\n"
    "print('ready', flush=True)\n"
    "sys.stdin.read()\n")

# COUNT connections to HOST PORT from WORKERS threads; every other one sends
# a byte before it reads. Prints the outcomes as a JSON object of counts:
# "reset" (a read or write failed with a reset), "fin" (an orderly end),
# anything else by its error's name.
APPLICATION = (
    "import collections, json, socket, sys, threading\n"
    "host, port, count, workers = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])\n"
    "outcomes = collections.Counter()\n"
    "lock = threading.Lock()\n"
    "def one(i):\n"
    "    try:\n"
    "        with socket.create_connection((host, port), timeout=30) as c:\n"
    "            if i % 2:\n"
    "                c.sendall(b'x')\n"
    "            return 'fin' if c.recv(1) == b'' else 'data'\n"
    "    except (ConnectionResetError, BrokenPipeError):\n"
    "        return 'reset'\n"
    "    except OSError as e:\n"
    "        return type(e).__name__\n"
    "def work(k):\n"
    "    for i in range(k, count, workers):\n"
    "        r = one(i)\n"
    "        with lock:\n"
    "            outcomes[r] += 1\n"
    "threads = [threading.Thread(target=work, args=(k,)) for k in range(workers)]\n"
    "for t in threads:\n"
    "    t.start()\n"
    "for t in threads:\n"
    "    t.join()\n"
    "print(json.dumps(dict(outcomes)), flush=True)\n")

STATE = {}


def skip_reason():
    if os.geteuid() != 0:
        return "needs root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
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


def start(ns, argv, ready, timeout=60):
    """A program in namespace `ns`, once it has printed a line for which
    `ready` holds (its standard error goes to a file of the test's)."""
    env = dict(PLAIN_ENV)
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
    # A control socket (and with it the VPN-mode claim) of this test's own,
    # so that VPN-mode clients of other tests running at once do not refuse it.
    env["VELT_CONTROL_SOCKET"] = os.path.join(STATE["dir"], "control.sock")
    with open(os.path.join(STATE["dir"], f"{len(STATE.get('procs', []))}.err"), "w") as err:
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=err, env=env, text=True, bufsize=1)
    STATE.setdefault("procs", []).append(proc)
    import select
    import time
    deadline = time.monotonic() + timeout
    buffered = ""
    while time.monotonic() < deadline:
        r, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not r:
            break
        line = proc.stdout.readline()
        if not line:
            break
        buffered += line
        if ready(line.rstrip("\n")):
            return proc
    raise RuntimeError(f"{argv[0]} did not start: {buffered}")


def setUpModule():
    try:
        set_up()
    except BaseException:
        tearDownModule()  # unittest does not call it when this fails
        raise


def set_up():
    STATE["dir"] = tempfile.mkdtemp(prefix="velt-vpnreset-")
    subprocess.run(["sh", TOPOLOGY, "up", PREFIX], check=True, timeout=120)
    start(NET_NS, [sys.executable, "-c", RESET_SERVER, SERVER, str(RESET_PORT)], lambda l: l == "ready")
    start(UP_NS, [UPSTREAM, "--listen", f"{UPSTREAM_ADDR}:8443", "--documentation-nets", "--uuid", UUID,
                  "--run-seconds", "600", "--cert-dir", os.path.join(STATE["dir"], "certs")],
          lambda l: l.startswith(f"velt-test-upstream listening on {UPSTREAM_ADDR}:8443"))
    path = os.path.join(STATE["dir"], "client.toml")
    with open(path, "w") as f:
        f.write(CONFIG)
    STATE["client"] = start(CLIENT_NS, [CLIENT, "--config", path], lambda l: l == ROUTES_LINE)


def tearDownModule():
    for proc in reversed(STATE.get("procs", [])):
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=30)
        for stream in (proc.stdin, proc.stdout):
            stream.close()
    subprocess.run(["sh", TOPOLOGY, "down", PREFIX], timeout=120)
    shutil.rmtree(STATE.get("dir", ""), ignore_errors=True)


class VpnReset(unittest.TestCase):
    def test_every_server_reset_reaches_the_application_as_a_reset(self):
        out = subprocess.run(["ip", "netns", "exec", CLIENT_NS, sys.executable, "-c", APPLICATION, SERVER,
                              str(RESET_PORT), str(CONNECTIONS), str(WORKERS)],
                             capture_output=True, text=True, timeout=500, env=PLAIN_ENV)
        self.assertEqual(out.returncode, 0, out.stderr)
        outcomes = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{CONNECTIONS} server-reset direct connections: {outcomes}", file=sys.stderr)
        self.assertEqual(outcomes, {"reset": CONNECTIONS})


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
