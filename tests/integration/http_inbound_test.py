"""The HTTP proxy side of the mixed inbound port with real clients on
loopback: curl downloads with plain proxy requests and with CONNECT, through
the tunnel (the test upstream as its far end) and directly, a block rule,
the refusal replies, the head limits, the CONNECT confirmation with its
fallback retry, and origins asked to close after their response.

Usage: http_inbound_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import http.server
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from inbound_support import (UUID, FileServer, exchange, make_origin_files, mark_reports, sha256, start_client,
                             start_module_client, start_upstream, tear_down_module, upstream_toml)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

STATE = {}

R400 = b"HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n"
R403 = b"HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
R408 = b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n"
R502 = b"HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n"
R200 = b"HTTP/1.1 200 Connection Established\r\n\r\n"


class _HeadEcho(http.server.BaseHTTPRequestHandler):
    """Answers every GET with the request line and header lines it received,
    and keeps the connection open unless asked to close."""
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        body = (self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HeadEcho:
    def __init__(self):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _HeadEcho)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def write_config(directory, name, text):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-http-")
    STATE["dir"] = d
    www, STATE["blob_sha"] = make_origin_files(d, 3 * 1024 * 1024 + 29)
    with open(os.path.join(www, "small.txt"), "wb") as f:
        f.write(b"small file\n")
    STATE["tunnel_origin"] = FileServer(www)
    STATE["direct_origin"] = FileServer(www)
    STATE["echo_a"] = HeadEcho()
    STATE["echo_b"] = HeadEcho()
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    STATE["upstream_port"] = upstream_port
    # Nothing listens on the discard port; the block rule refuses before any
    # connect and, through the tunnel, the test upstream refuses it.
    STATE["closed_port"] = 9
    config = upstream_toml(upstream_port) + (
        '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n\n'
        f'[[routing.rules]]\nmatch_port = [{STATE["direct_origin"].port}, {STATE["echo_a"].port}, '
        f'{STATE["echo_b"].port}]\naction = {{ kind = "direct" }}\n\n'
        '[[routing.rules]]\nmatch_domain_suffix = ["blocked.test"]\naction = { kind = "block" }\n')
    start_module_client(STATE, CLIENT, config, {"VELT_VERBOSE_ROUTES": "1"})


def tearDownModule():
    tear_down_module(STATE, closed=("tunnel_origin", "direct_origin", "echo_a", "echo_b"))


def curl(*args):
    return subprocess.run(["curl", "-s", "-m", "30", *args], capture_output=True, timeout=60)


def wait_line(child, line, timeout=5):
    return child.wait_err(lambda l: l == line, timeout)


class Downloads(unittest.TestCase):
    def test_curl_fetches_the_file_through_the_tunnel_and_directly(self):
        proxy = f"http://127.0.0.1:{STATE['port']}"
        cases = [
            ("plain", [], "127.0.0.1", "tunnel_origin", "tunnel(up)"),
            ("plain", [], "localhost", "tunnel_origin", "tunnel(up)"),
            ("CONNECT", ["-p"], "127.0.0.1", "tunnel_origin", "tunnel(up)"),
            ("CONNECT", ["-p"], "localhost", "tunnel_origin", "tunnel(up)"),
            ("plain", [], "127.0.0.1", "direct_origin", "direct"),
            ("CONNECT", ["-p"], "127.0.0.1", "direct_origin", "direct"),
            ("CONNECT", ["-p"], "localhost", "direct_origin", "direct"),
        ]
        for form, flags, host, origin, road in cases:
            with self.subTest(form=form, host=host, road=road):
                origin_port = STATE[origin].port
                r = curl(*flags, "-x", proxy, f"http://{host}:{origin_port}/blob.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256(r.stdout), STATE["blob_sha"])
                line = f"route {host}:{origin_port} -> {road}"
                self.assertTrue(wait_line(STATE["client"], line), line)

    def test_block_rule_gives_403(self):
        proxy = f"http://127.0.0.1:{STATE['port']}"
        # CONNECT: curl's proxy error, with the proxy's reply code.
        r = curl("-p", "-x", proxy, "-o", "/dev/null", "-w", "%{http_connect}", "http://www.blocked.test/")
        self.assertEqual(r.returncode, 56, r.stderr)  # curl: CONNECT tunnel failed
        self.assertEqual(r.stdout, b"403")
        # Plain request: the 403 is the response curl reports (-f turns it into an error).
        r = curl("-f", "-x", proxy, "-o", "/dev/null", "-w", "%{http_code}", "http://blocked.test/x")
        self.assertEqual(r.returncode, 22, r.stderr)
        self.assertEqual(r.stdout, b"403")
        got, _ = exchange(STATE["port"], b"CONNECT blocked.test:443 HTTP/1.1\r\n\r\n")
        self.assertEqual(got, R403)
        self.assertTrue(wait_line(STATE["client"], "route blocked.test:443 -> block"))

    def test_origin_is_asked_to_close_so_a_reused_connection_cannot_reach_it_again(self):
        proxy = f"http://127.0.0.1:{STATE['port']}"
        a, b = STATE["echo_a"].port, STATE["echo_b"].port
        # One curl run, two origins: curl would reuse its proxy connection, and
        # only the first request head of a connection is interpreted.
        r = curl("-x", proxy, f"http://127.0.0.1:{a}/first?x=1", f"http://127.0.0.1:{b}/second")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = r.stdout.decode()
        first, second = text.split("GET /second", 1)
        self.assertTrue(first.startswith("GET /first?x=1 HTTP/1.1\r\n"), text)
        self.assertIn(f"Host: 127.0.0.1:{a}\r\n", first)
        self.assertIn("Connection: close\r\n", first)
        self.assertIn("Proxy-Connection: Keep-Alive\r\n", first)  # forwarded as received
        self.assertIn(f"Host: 127.0.0.1:{b}\r\n", second)


class Refusals(unittest.TestCase):
    def test_refusal_table(self):
        port = STATE["port"]
        before = len(STATE["client"].stderr_lines())
        cases = [
            ("request line with two parts", b"GET /\r\n\r\n", R400),
            ("lower-case version", b"GET / http/1.1\r\nHost: a\r\n\r\n", R400),
            ("no Host", b"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", R400),
            ("empty Host", b"GET / HTTP/1.1\r\nHost: \r\n\r\n", R400),
            ("https target", b"GET https://a.test/ HTTP/1.1\r\n\r\n", R400),
            ("bracketed IPv6 CONNECT", b"CONNECT [::1]:443 HTTP/1.1\r\n\r\n", R502),
            ("unassigned fake IP", b"CONNECT 198.18.0.7:443 HTTP/1.1\r\n\r\n", R502),
            ("unassigned fake IP, plain", b"GET http://198.19.1.1/ HTTP/1.1\r\n\r\n", R502),
            ("head over 8192 bytes", b"GET / HTTP/1.1\r\nX: " + b"x" * 8200 + b"\r\n\r\n", R408),
            ("end of stream inside the head", b"GET / HTTP/1.1\r\nHost: a", R408),
        ]
        for name, data, expected in cases:
            with self.subTest(name):
                got, took = exchange(port, data, half_close=name == "end of stream inside the head")
                self.assertEqual(got, expected)
                self.assertLess(took, 4.0)
        reported = mark_reports(STATE["client"], port, before)
        self.assertEqual([l for l in reported if l.startswith("client conn ended")], [], "refusals end quietly")

    def test_silent_client_gets_408_after_5_s(self):
        got, took = exchange(STATE["port"], b"GET http://a.test/ HTTP/1.1\r\n", timeout=15)
        self.assertEqual(got, R408)
        self.assertGreaterEqual(took, 4.8)
        self.assertLess(took, 8.0)

    def test_mixed_case_connect_with_user_information(self):
        # The gate wants an upper-case first letter; the method itself is
        # compared ignoring case.
        origin = STATE["direct_origin"].port
        got, _ = exchange(STATE["port"], f"Connect user:pw@127.0.0.1:{origin} HTTP/1.1\r\n\r\n".encode() +
                          b"GET /small.txt HTTP/1.0\r\n\r\n")
        self.assertTrue(got.startswith(R200 + b"HTTP/1.0 200 OK\r\n"), got[:200])
        self.assertTrue(got.endswith(b"\r\n\r\nsmall file\n"), got)


class TunnelConfirmation(unittest.TestCase):
    def test_refused_target_ends_without_a_reply(self):
        client = STATE["client"]
        line = ("client conn ended: open stream failed: open HTTP CONNECT stream: "
                "tunnel(up) closed during HTTP CONNECT setup")
        before = client.stderr_lines().count(line)
        got, _ = exchange(STATE["port"], f"CONNECT 127.0.0.1:{STATE['closed_port']} HTTP/1.1\r\n\r\n".encode())
        self.assertEqual(got, b"")
        deadline = time.monotonic() + 5
        while client.stderr_lines().count(line) == before and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(client.stderr_lines().count(line), before + 1, client.stderr_lines()[-5:])

    def test_reset_stream_is_retried_on_the_fallback(self):
        d = STATE["dir"]
        bad, bad_port = start_upstream(UPSTREAM, os.path.join(d, "certs-bad"), ("--fault", "rst-on-open"))
        try:
            config = (f'mixed_listen = "127.0.0.1:0"\ndefault_upstream = "bad"\nfallback_upstream = "good"\n\n'
                      f'[[upstreams]]\nid = "bad"\nserver = "127.0.0.1:{bad_port}"\nsni = "localhost"\n'
                      f'uuid = "{UUID}"\n\n'
                      f'[[upstreams]]\nid = "good"\nserver = "127.0.0.1:{STATE["upstream_port"]}"\n'
                      f'sni = "localhost"\nuuid = "{UUID}"\n\n'
                      '[routing]\ndefault_action = { kind = "proxy", upstream = "bad" }\n')
            client, port, _ = start_client(CLIENT, write_config(d, "fallback.toml", config))
            try:
                origin = STATE["tunnel_origin"].port
                r = curl("-p", "-x", f"http://127.0.0.1:{port}", f"http://127.0.0.1:{origin}/blob.bin")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(sha256(r.stdout), STATE["blob_sha"])
                warn = ("warn: open HTTP CONNECT stream: tunnel(bad) closed during HTTP CONNECT setup; "
                        "retrying fallback tunnel(good)")
                self.assertTrue(wait_line(client, warn), client.stderr_lines()[-5:])
                self.assertEqual(client.stderr_lines().count(warn), 1)
            finally:
                client.stop()
        finally:
            bad.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
