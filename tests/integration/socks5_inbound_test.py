"""The SOCKS5 side of the mixed inbound port with real clients on loopback:
curl downloads through the tunnel (the test upstream as its far end) and
directly, a block rule, a Python UDP ASSOCIATE client, every refusal and the
handshake time limits.

Usage: socks5_inbound_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from inbound_support import (FileServer, SocksUdp, UdpEcho, exchange, make_origin_files, mark_reports, recv_all, sha256,
                             socks_reply, start_module_client, start_upstream, tear_down_module, upstream_toml)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

STATE = {}


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-socks-")
    STATE["dir"] = d
    www, STATE["blob_sha"] = make_origin_files(d, 3 * 1024 * 1024 + 17)
    STATE["tunnel_origin"] = FileServer(www)
    STATE["direct_origin"] = FileServer(www)
    STATE["echo"] = UdpEcho()
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    block_port = 9  # nothing listens there; the rule refuses before any connect
    STATE["block_port"] = block_port
    config = upstream_toml(upstream_port) + (
        '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n\n'
        f'[[routing.rules]]\nmatch_port = [{STATE["direct_origin"].port}]\naction = {{ kind = "direct" }}\n\n'
        f'[[routing.rules]]\nmatch_port = [{block_port}]\naction = {{ kind = "block" }}\n')
    start_module_client(STATE, CLIENT, config, {"VELT_VERBOSE_ROUTES": "1"})


def tearDownModule():
    tear_down_module(STATE, closed=("tunnel_origin", "direct_origin", "echo"))


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "30", *args], capture_output=True, timeout=60)


class Downloads(unittest.TestCase):
    def test_curl_fetches_the_file_through_the_tunnel_and_directly(self):
        port = STATE["port"]
        cases = [
            ("--socks5", "127.0.0.1", "tunnel_origin", "tunnel(up)"),
            ("--socks5-hostname", "localhost", "tunnel_origin", "tunnel(up)"),
            ("--socks5", "127.0.0.1", "direct_origin", "direct"),
            ("--socks5-hostname", "localhost", "direct_origin", "direct"),
        ]
        for flag, host, origin, road in cases:
            with self.subTest(flag=flag, road=road):
                origin_port = STATE[origin].port
                r = curl(flag, f"127.0.0.1:{port}", f"http://{host}:{origin_port}/blob.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256(r.stdout), STATE["blob_sha"])
                line = f"route {host}:{origin_port} -> {road}"
                self.assertTrue(STATE["client"].wait_err(lambda l: l == line, 5), line)

    def test_block_rule_gives_the_proxy_error_and_reply_code_2(self):
        port, blocked = STATE["port"], STATE["block_port"]
        r = curl("--socks5", f"127.0.0.1:{port}", f"http://127.0.0.1:{blocked}/")
        self.assertEqual(r.returncode, 97, r.stderr)  # curl: proxy handshake error
        request = b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + blocked.to_bytes(2, "big")
        got, _ = exchange(port, request)
        self.assertEqual(got, b"\x05\x00" + socks_reply(2))


    def test_bytes_sent_with_the_request_reach_the_target(self):
        # The first bytes arrive together with the CONNECT request: through the
        # tunnel they travel as the stream's early data, directly they follow
        # the connection; the success reply names 127.0.0.1:0 and 0.0.0.0:0.
        get = b"GET /blob.bin HTTP/1.0\r\nHost: x\r\n\r\n"
        for origin, bound in (("tunnel_origin", b"\x7f\x00\x00\x01"), ("direct_origin", b"\x00\x00\x00\x00")):
            with self.subTest(origin):
                sock = socket.create_connection(("127.0.0.1", STATE["port"]), timeout=20)
                try:
                    sock.sendall(b"\x05\x01\x00")
                    self.assertEqual(sock.recv(2), b"\x05\x00")
                    target = b"\x7f\x00\x00\x01" + STATE[origin].port.to_bytes(2, "big")
                    sock.sendall(b"\x05\x01\x00\x01" + target + get)
                    response = recv_all(sock, limit=1 << 26)
                finally:
                    sock.close()
                self.assertEqual(response[:10], b"\x05\x00\x00\x01" + bound + b"\x00\x00")
                head, _, body = response[10:].partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.0 200"), head[:40])
                self.assertEqual(sha256(body), STATE["blob_sha"])


class Refusals(unittest.TestCase):
    def test_refusal_table(self):
        port = STATE["port"]
        hello = b"\x05\x01\x00"
        cases = [
            ("username/password only", b"\x05\x01\x02", b"\x05\xff"),
            ("no methods at all", b"\x05\x00", b"\x05\xff"),
            ("greeting version 4", b"\x04\x01\x00", b""),
            ("BIND, address never read", hello + b"\x05\x02\x00\x01", b"\x05\x00" + socks_reply(7)),
            ("address type 5", hello + b"\x05\x01\x00\x05", b"\x05\x00" + socks_reply(8)),
            ("IPv6 target", hello + b"\x05\x01\x00\x04" + bytes(15) + b"\x01\x00\x50", b"\x05\x00" + socks_reply(4)),
            ("unassigned fake IP", hello + b"\x05\x01\x00\x01\xc6\x12\x00\x07\x00\x50", b"\x05\x00" + socks_reply(4)),
            ("fake IP in the second /16", hello + b"\x05\x01\x00\x01\xc6\x13\x01\x01\x00\x50",
             b"\x05\x00" + socks_reply(4)),
            ("reserved byte set", hello + b"\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", b"\x05\x00" + socks_reply(1)),
            ("request version 4", hello + b"\x04\x01\x00\x01\x7f\x00\x00\x01\x00\x50", b"\x05\x00" + socks_reply(1)),
            ("empty domain", hello + b"\x05\x01\x00\x03\x00\x00\x50", b"\x05\x00"),
            ("domain not UTF-8", hello + b"\x05\x01\x00\x03\x02\xff\xfe\x00\x50", b"\x05\x00"),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                got, took = exchange(port, data)
                self.assertEqual(got, expected)
                self.assertLess(took, 4.0)

    def test_failures_after_the_method_choice_are_reported(self):
        port = STATE["port"]
        hello = b"\x05\x01\x00"
        chosen = b"\x05\x00"
        cases = [
            (hello + b"\x05\x01\x01\x01\x7f\x00\x00\x01\x00\x50", chosen + socks_reply(1),
             "client conn ended: invalid SOCKS5 request"),
            (hello + b"\x05\x01\x00\x03\x00\x00\x50", chosen, "client conn ended: invalid SOCKS5 domain length"),
            (hello + b"\x05\x01\x00\x03\x02\xff\xfe\x00\x50", chosen,
             "client conn ended: invalid utf-8 sequence of 1 bytes from index 0"),
            (hello + b"\x05\x01\x00\x01\x7f\x00", chosen, "client conn ended: early eof"),
            (hello + b"\x05\x01", chosen, "client conn ended: early eof"),
        ]
        for data, reply, line in cases:
            with self.subTest(line):
                client = STATE["client"]
                before = client.stderr_lines().count(line)
                got, took = exchange(port, data, half_close=True)
                self.assertEqual(got, reply)
                self.assertLess(took, 4.0)
                deadline = time.monotonic() + 5
                while client.stderr_lines().count(line) == before and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertEqual(client.stderr_lines().count(line), before + 1, client.stderr_lines()[-5:])

    def test_quiet_refusals_are_not_reported(self):
        port = STATE["port"]
        before = len(STATE["client"].stderr_lines())
        for data in (b"\x05\x01\x02", b"\x05\x01\x00\x05\x02\x00\x01", b"\x05\x01\x00\x05\x01\x00\x05"):
            exchange(port, data)
        reported = mark_reports(STATE["client"], port, before)
        self.assertEqual([l for l in reported if l.startswith("client conn ended")], [])

    def test_silent_client_is_closed_after_the_handshake_limit(self):
        # The gate has its byte; the handshake then waits 5 s for the rest.
        got, took = exchange(STATE["port"], b"\x05\x01\x00", timeout=15)
        self.assertEqual(got, b"\x05\x00")
        self.assertGreaterEqual(took, 4.8)
        self.assertLess(took, 8.0)

    def test_first_byte_rules(self):
        port = STATE["port"]
        got, took = exchange(port, b"g", timeout=15)  # lower case: not HTTP
        self.assertEqual(got, b"")
        self.assertLess(took, 1.5)
        got, took = exchange(port, b"", timeout=15)  # nothing at all for 2 s
        self.assertEqual(got, b"")
        self.assertGreaterEqual(took, 1.8)
        self.assertLess(took, 5.0)


class UdpAssociate(unittest.TestCase):
    def test_datagrams_echo_through_the_tunnel(self):
        echo = STATE["echo"].port
        assoc = SocksUdp(STATE["port"])
        try:
            self.assertEqual(assoc.relay[0], "127.0.0.1")
            for i in range(5):
                payload = os.urandom(100 + i * 300)
                assoc.send("127.0.0.1", echo, payload)
                reply = assoc.recv()
                self.assertEqual(reply[:10], b"\x00\x00\x00\x01\x7f\x00\x00\x01" + echo.to_bytes(2, "big"))
                self.assertEqual(reply[10:], payload)
            # A fragment is dropped; the association goes on.
            assoc.send("127.0.0.1", echo, b"fragment", frag=1)
            assoc.send_name("localhost", echo, b"after the fragment")
            reply = assoc.recv()
            self.assertEqual(reply[10:], b"after the fragment")
        finally:
            assoc.close()

    def test_closing_the_control_connection_ends_the_association(self):
        assoc = SocksUdp(STATE["port"])
        relay = assoc.relay
        assoc.close()
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.settimeout(0.5)
        probe.connect(relay)
        refused = False
        for _ in range(20):
            try:
                probe.send(b"\x00\x00\x00\x01\x7f\x00\x00\x01\x00\x07x")
                probe.recv(100)
            except ConnectionRefusedError:
                refused = True
                break
            except OSError:
                pass
            time.sleep(0.1)
        probe.close()
        self.assertTrue(refused, "the relay socket stayed open after the control connection closed")


if __name__ == "__main__":
    unittest.main(verbosity=2)
