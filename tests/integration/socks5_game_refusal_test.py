"""Game traffic on a SOCKS5 UDP association, with a real Python client and
the test upstream: with Marathon configured and realtime game UDP on, a
datagram for a Marathon server (by address or by the cloud host's relay
name) is refused with its line, counted (the status document then carries
its warning), and the association still carries other UDP; with realtime
game UDP off the same datagram is not refused.

Usage: socks5_game_refusal_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from inbound_support import SocksUdp, UdpEcho, start_client, start_upstream, tear_down_module, upstream_toml

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

VELT_CTL = os.path.join(SOURCE_DIR, "scripts", "velt-ctl")
REFUSAL = ("Turboplay UDP unavailable for {}; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping "
           "(Marathon realtime UDP must not use legacy UDP_ASSOCIATE)")

STATE = {}


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-socks-game-")
    STATE["dir"] = d
    STATE["echo"] = UdpEcho()
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    STATE["upstream_port"] = upstream_port


def tearDownModule():
    tear_down_module(STATE, stopped=("upstream",), closed=("echo",))


class Client:
    def __init__(self, name, realtime):
        d = os.path.join(STATE["dir"], name)
        os.mkdir(d)
        self.socket = os.path.join(d, "control.sock")
        config = upstream_toml(STATE["upstream_port"]).replace(
            "\n\n[[upstreams]]",
            f'\nnative_udp_game_realtime_enabled = {"true" if realtime else "false"}\n'
            'turboplay_process_names = ["Marathon.exe"]\n\n[[upstreams]]', 1)
        path = os.path.join(d, "client.toml")
        with open(path, "w") as f:
            f.write(config)
        self.child, self.port, _ = start_client(CLIENT, path, {"VELT_CONTROL_SOCKET": self.socket})

    def status(self):
        r = subprocess.run([sys.executable, VELT_CTL, "status"], capture_output=True, text=True, timeout=30,
                           env={**os.environ, "VELT_CONTROL_SOCKET": self.socket})
        if r.returncode != 0:
            raise RuntimeError(r.stderr)
        return json.loads(r.stdout)

    def echoes(self, assoc, payload):
        """The payload comes back from the echo server through the tunnel."""
        assoc.send("127.0.0.1", STATE["echo"].port, payload)
        reply = assoc.recv()
        return reply[10:] == payload

    def stop(self):
        self.child.stop()


class Refusal(unittest.TestCase):
    def test_marathon_server_datagrams_are_refused_and_other_udp_passes(self):
        client = Client("on", realtime=True)
        try:
            self.assertIsNone(client.status()["turboplay_warning"])
            assoc = SocksUdp(client.port)
            try:
                self.assertTrue(client.echoes(assoc, b"before"))
                assoc.send("35.217.1.1", 50002, b"game datagram")
                line = REFUSAL.format("35.217.1.1:50002")
                self.assertTrue(client.child.wait_err(lambda l: l == line, 10), client.child.stderr_lines())
                assoc.send_name("gsrelay-4.googleusercontent.com", 30100, b"relay datagram")
                line = REFUSAL.format("gsrelay-4.googleusercontent.com:30100")
                self.assertTrue(client.child.wait_err(lambda l: l == line, 10), client.child.stderr_lines())
                # The association goes on for other traffic.
                self.assertTrue(client.echoes(assoc, b"after"))
                # Same address on a port outside the server range is not game traffic here.
                assoc.send("35.217.1.1", 50005, b"not refused")
                self.assertTrue(client.echoes(assoc, b"still alive"))
            finally:
                assoc.close()
            refusals = [l for l in client.child.stderr_lines() if l.startswith("Turboplay UDP unavailable")]
            self.assertEqual(len(refusals), 2, refusals)
            warning = client.status()["turboplay_warning"]
            self.assertIsInstance(warning, str)
            self.assertTrue(warning)
        finally:
            client.stop()

    def test_without_realtime_game_udp_nothing_is_refused(self):
        client = Client("off", realtime=False)
        try:
            assoc = SocksUdp(client.port)
            try:
                assoc.send("35.217.1.1", 50002, b"game datagram")
                self.assertTrue(client.echoes(assoc, b"after"))
            finally:
                assoc.close()
            lines = client.child.stderr_lines()
            self.assertFalse([l for l in lines if "Turboplay" in l or "legacy UDP_ASSOCIATE" in l], lines)
            self.assertIsNone(client.status()["turboplay_warning"])
        finally:
            client.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
