"""How a connection ends reaches the application as it happened: a target
that resets mid-transfer (directly, or through the tunnel where the upstream
resets the stream) is carried to the SOCKS5 or HTTP CONNECT client as a TCP
reset; an orderly end stays orderly.

Usage: reset_carry_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import os
import socket
import struct
import sys
import tempfile
import unittest

from inbound_support import (TcpOrigin, read_exactly, read_up_to, socks_connect, start_module_client, start_upstream,
                             tear_down_module, upstream_toml)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

PAYLOAD = 262144
STATE = {}


def origin(reset):
    """Sends PAYLOAD bytes to each connection, waits for the client's "ack",
    then ends the connection with a reset (linger 0) or in order."""

    def serve(conn):
        conn.settimeout(30)
        conn.sendall(os.urandom(PAYLOAD))
        read_up_to(conn, len(b"ack"))
        if reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)  # until the client ends too

    return TcpOrigin(serve)


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-reset-")
    STATE["dir"] = d
    for route in ("direct", "tunnel"):
        for end in ("reset", "orderly"):
            STATE[(route, end)] = origin(end == "reset")
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    direct_ports = ", ".join(str(STATE[("direct", end)].port) for end in ("reset", "orderly"))
    config = upstream_toml(upstream_port) + (
        '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n\n'
        f'[[routing.rules]]\nmatch_port = [{direct_ports}]\naction = {{ kind = "direct" }}\n')
    start_module_client(STATE, CLIENT, config)


def tearDownModule():
    tear_down_module(STATE, closed=[(route, end) for route in ("direct", "tunnel") for end in ("reset", "orderly")])


def socks5_connect(port):
    return socks_connect(STATE["port"], port)


def http_connect(port):
    sock = socket.create_connection(("127.0.0.1", STATE["port"]), timeout=30)
    sock.sendall(f"CONNECT 127.0.0.1:{port} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk:
            raise AssertionError(f"no CONNECT answer: {head!r}")
        head += chunk
    assert head.startswith(b"HTTP/1.1 200"), head
    return sock


def how_it_ends(sock):
    """'reset' or 'orderly', after whatever data still comes."""
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return "orderly"
    except ConnectionResetError:
        return "reset"


class EndsAreCarried(unittest.TestCase):
    def test_each_route_protocol_and_end(self):
        for route in ("direct", "tunnel"):
            for end in ("reset", "orderly"):
                for name, connect in (("SOCKS5", socks5_connect), ("HTTP CONNECT", http_connect)):
                    with self.subTest(route=route, end=end, protocol=name):
                        sock = connect(STATE[(route, end)].port)
                        try:
                            self.assertEqual(len(read_exactly(sock, PAYLOAD)), PAYLOAD)
                            sock.sendall(b"ack")
                            if end == "orderly":
                                got = how_it_ends_after_own_end(sock)
                            else:
                                got = how_it_ends(sock)
                            self.assertEqual(got, end)
                        finally:
                            sock.close()


def how_it_ends_after_own_end(sock):
    """For an orderly origin: the origin's end arrives, then the client ends
    its own direction so that both sides finish."""
    result = how_it_ends(sock)
    try:
        sock.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    return result


if __name__ == "__main__":
    unittest.main(verbosity=2)
