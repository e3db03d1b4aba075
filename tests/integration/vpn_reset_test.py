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
# The VPN black-box test's topology, namespace probe and program runner; it
# takes the same three arguments.
import vpn_mode_test as vpn  # noqa: E402
from inbound_support import SKIPPED, UUID  # noqa: E402
from vpn_config import client_config  # noqa: E402

SERVER = vpn.WEB
RESET_PORT = 9101
CONNECTIONS = 3000
WORKERS = 16

CONFIG = client_config()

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


def start(ns, argv, ready):
    """A program in namespace `ns`, once it has printed a line for which
    `ready` holds. It gets a control socket (and with it the VPN-mode claim)
    of this test's own, so that VPN-mode clients of other tests running at
    once do not refuse it."""
    proc = vpn.Process(ns, argv, {"VELT_CONTROL_SOCKET": os.path.join(STATE["dir"], "control.sock")})
    STATE.setdefault("procs", []).append(proc)
    if not proc.wait_line(ready):
        raise RuntimeError(f"{argv[0]} did not start: {proc.lines()}")
    return proc


def setUpModule():
    try:
        set_up()
    except BaseException:
        tearDownModule()  # unittest does not call it when this fails
        raise


def set_up():
    STATE["dir"] = tempfile.mkdtemp(prefix="velt-vpnreset-")
    subprocess.run(["sh", vpn.TOPOLOGY, "up", vpn.PREFIX], check=True, timeout=120)
    start(vpn.NET_NS, [sys.executable, "-c", RESET_SERVER, SERVER, str(RESET_PORT)], lambda l: l == "ready")
    start(vpn.UP_NS, [vpn.UPSTREAM, "--listen", f"{vpn.UPSTREAM_ADDR}:8443", "--documentation-nets", "--uuid", UUID,
                      "--run-seconds", "600", "--cert-dir", os.path.join(STATE["dir"], "certs")],
          lambda l: l.startswith(f"velt-test-upstream listening on {vpn.UPSTREAM_ADDR}:8443"))
    path = os.path.join(STATE["dir"], "client.toml")
    with open(path, "w") as f:
        f.write(CONFIG)
    STATE["client"] = start(vpn.CLIENT_NS, [vpn.CLIENT, "--config", path], lambda l: l == vpn.ROUTES_LINE)


def tearDownModule():
    for proc in reversed(STATE.get("procs", [])):
        proc.stop(signal.SIGINT)
    subprocess.run(["sh", vpn.TOPOLOGY, "down", vpn.PREFIX], timeout=120)
    shutil.rmtree(STATE.get("dir", ""), ignore_errors=True)


class VpnReset(unittest.TestCase):
    def test_every_server_reset_reaches_the_application_as_a_reset(self):
        out = vpn.in_ns(vpn.CLIENT_NS, sys.executable, "-c", APPLICATION, SERVER, str(RESET_PORT), str(CONNECTIONS),
                        str(WORKERS), timeout=500)
        self.assertEqual(out.returncode, 0, out.stderr)
        outcomes = json.loads(out.stdout.strip().splitlines()[-1])
        print(f"{CONNECTIONS} server-reset direct connections: {outcomes}", file=sys.stderr)
        self.assertEqual(outcomes, {"reset": CONNECTIONS})


if __name__ == "__main__":
    reason = vpn.skip_reason(tools=("ip",))
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
