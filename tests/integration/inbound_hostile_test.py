"""The mixed inbound port against clients that misbehave: CONNECTs that send
nothing after the request (each must be answered at once), target names with
control characters or numeric IPv4 spellings against block rules, and an
upgrade request carried through the plain HTTP proxy.

Usage: inbound_hostile_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import os
import socket
import sys
import tempfile
import time
import unittest

from inbound_support import (FileServer, TcpOrigin, make_origin_files, recv_all, socks_reply, start_module_client,
                             start_upstream, tear_down_module, upstream_toml)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

STATE = {}


class CountingServer(TcpOrigin):
    """Counts the connections that reach it and closes each at once."""

    def __init__(self, host):
        self.count = 0
        super().__init__(self._count, host)

    def _count(self, conn):
        self.count += 1


class UpgradeOrigin(TcpOrigin):
    """Reads one request head, keeps it, answers 101 and then echoes."""

    def __init__(self):
        self.heads = []
        super().__init__(self._upgrade)

    def _upgrade(self, conn):
        conn.settimeout(20)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
        head, _, rest = head.partition(b"\r\n\r\n")
        self.heads.append(head.decode())
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n")
        if rest:
            conn.sendall(rest)
        while True:
            chunk = conn.recv(4096)
            if not chunk:
                break
            conn.sendall(chunk)


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-hostile-")
    STATE["dir"] = d
    www, _ = make_origin_files(d, 1024)
    STATE["tunnel_origin"] = FileServer(www)
    STATE["local"] = CountingServer("127.0.0.1")
    STATE["second"] = CountingServer("127.0.0.2")
    STATE["upgrade"] = UpgradeOrigin()
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    config = upstream_toml(upstream_port) + (
        '\n[routing]\ndefault_action = { kind = "direct" }\n\n'
        f'[[routing.rules]]\nmatch_port = [{STATE["tunnel_origin"].port}]\n'
        'action = { kind = "proxy", upstream = "up" }\n\n'
        f'[[routing.rules]]\nmatch_port = [{STATE["upgrade"].port}]\naction = {{ kind = "direct" }}\n\n'
        '[[routing.rules]]\nmatch_domain_exact = ["localhost"]\naction = { kind = "block" }\n\n'
        '[[routing.rules]]\nmatch_domain_suffix = ["localhost"]\naction = { kind = "block" }\n\n'
        '[[routing.rules]]\nmatch_cidr = ["127.0.0.2/32"]\naction = { kind = "block" }\n')
    start_module_client(STATE, CLIENT, config)


def tearDownModule():
    tear_down_module(STATE, closed=("tunnel_origin", "local", "second", "upgrade"))


def socks_connect_name(name, port):
    return b"\x05\x01\x00\x03" + bytes([len(name)]) + name + port.to_bytes(2, "big")


def recv_exactly(sock, n):
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


class EarlyData(unittest.TestCase):
    def test_connects_that_send_nothing_are_answered_within_a_second(self):
        # Through the tunnel the handler waits up to 50 ms for early data;
        # the client here waits for the reply before sending anything.
        port, origin = STATE["port"], STATE["tunnel_origin"].port
        slow = []
        for i in range(300):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            try:
                sock.sendall(b"\x05\x01\x00")
                self.assertEqual(recv_exactly(sock, 2), b"\x05\x00")
                sock.sendall(b"\x05\x01\x00\x01\x7f\x00\x00\x01" + origin.to_bytes(2, "big"))
                sock.settimeout(1.0)
                started = time.monotonic()
                try:
                    reply = recv_exactly(sock, 10)
                except socket.timeout:
                    reply = None
                took = time.monotonic() - started
                if reply != b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00" or took >= 1.0:
                    slow.append((i, reply, round(took, 3)))
            finally:
                sock.close()
        self.assertEqual(slow, [], "CONNECTs not answered within a second")


class HostileNames(unittest.TestCase):
    def test_names_with_controls_or_numeric_spellings_never_pass_the_rules(self):
        port = STATE["port"]
        local, second = STATE["local"], STATE["second"]
        client = STATE["client"]
        forged = b"a.test\nwarn: upstream health: circuit breaker tripped after 9 consecutive failures"
        # (name, target port, SOCKS5 reply code, HTTP status line)
        cases = [
            (b"localhost\x00", local.port, 1, b"HTTP/1.1 400"),
            (b"localhost\x00.example.test", local.port, 1, b"HTTP/1.1 400"),
            (b"x.localhost\x00", local.port, 1, b"HTTP/1.1 400"),
            (b"localhost\x01", local.port, 1, b"HTTP/1.1 400"),
            (b"localhost\x7f", local.port, 1, b"HTTP/1.1 400"),
            (forged, local.port, 1, None),
            (b"a.test\r\n", local.port, 1, None),
            (b"127.0.0.2", second.port, 2, b"HTTP/1.1 403"),
            (b"2130706434", second.port, 2, b"HTTP/1.1 403"),
            (b"0x7f000002", second.port, 2, b"HTTP/1.1 403"),
            (b"127.2", second.port, 2, b"HTTP/1.1 403"),
            (b"0177.0.0.2", second.port, 2, b"HTTP/1.1 403"),
            (b"0x7f.0.0.2", second.port, 2, b"HTTP/1.1 403"),
        ]
        for name, target_port, rep, status in cases:
            with self.subTest(name=name):
                sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                try:
                    sock.sendall(b"\x05\x01\x00" + socks_connect_name(name, target_port))
                    self.assertEqual(recv_all(sock), b"\x05\x00" + socks_reply(rep))
                finally:
                    sock.close()
                if status is None:
                    continue
                hostport = name + b":" + str(target_port).encode()
                for head in (b"CONNECT " + hostport + b" HTTP/1.1\r\n\r\n",
                             b"GET / HTTP/1.1\r\nHost: " + hostport + b"\r\n\r\n",
                             b"GET http://" + hostport + b"/ HTTP/1.1\r\n\r\n"):
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                    try:
                        sock.sendall(head)
                        got = recv_all(sock)
                    finally:
                        sock.close()
                    self.assertTrue(got.startswith(status), (head, got))
        self.assertEqual(local.count, 0, "a blocked name reached the target")
        self.assertEqual(second.count, 0, "a blocked address reached the target")
        # Nothing a client sent starts a line of its own.
        time.sleep(0.2)
        lines = client.stderr_lines()
        self.assertFalse([l for l in lines if l.startswith("warn: upstream health")], lines[-10:])
        self.assertFalse([l for l in lines if "localhost\x00" in l or "\x00" in l], lines[-10:])


class Upgrade(unittest.TestCase):
    def test_upgrade_request_keeps_its_tokens_and_is_relayed_both_ways(self):
        origin = STATE["upgrade"]
        sock = socket.create_connection(("127.0.0.1", STATE["port"]), timeout=20)
        try:
            sock.sendall(f"GET http://127.0.0.1:{origin.port}/chat HTTP/1.1\r\nHost: 127.0.0.1:{origin.port}\r\n"
                         "Connection: keep-alive, Upgrade\r\nUpgrade: echo\r\n\r\n".encode())
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = sock.recv(4096)
                self.assertTrue(chunk, answer)
                answer += chunk
            self.assertTrue(answer.startswith(b"HTTP/1.1 101 "), answer)
            for message in (b"first", b"second" * 1000):
                sock.sendall(message)
                self.assertEqual(recv_exactly(sock, len(message)), message)
        finally:
            sock.close()
        self.assertEqual(len(origin.heads), 1)
        head_lines = origin.heads[0].split("\r\n")
        self.assertIn("Connection: Upgrade", head_lines)
        self.assertIn("Upgrade: echo", head_lines)
        self.assertFalse([l for l in head_lines if "close" in l.lower()], head_lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
