"""The upstream pool under a burst and when its server goes silent, through
the SOCKS5 port with the shipped pool settings (4 connections of 8 streams).

- 1000 CONNECTs at once through the tunnel: every transfer arrives whole,
  and the client makes no more than 4 upstream connections for them.
- The default upstream stops (SIGSTOP: it neither answers nor closes) while
  downloads run through it, with a fallback upstream configured: every
  download in flight ends with a TCP reset (never an orderly end) within
  45 s, and a new CONNECT then succeeds through the fallback.

Usage: upstream_pool_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import asyncio
import hashlib
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

from inbound_support import (UUID, TcpOrigin, blob_burst, paced_sender, raise_descriptor_limit, socks_connect,
                             start_client, start_upstream)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

BURST = 1000
BLOB = hashlib.shake_256(b"velt pool burst").digest(64 * 1024)
POOL_MAX_SIZE = 4  # the shipped setting
# Heard nothing for 20 s, a ping, 20 s for its pong: the downloads end with
# a reset by then; the rest is room for a loaded machine.
RESET_WITHIN = 45
# Seconds for all the burst's transfers together (a hang ends here).
BURST_LIMIT = 240


def upstream_entry(name, port):
    return f'[[upstreams]]\nid = "{name}"\nserver = "127.0.0.1:{port}"\nsni = "localhost"\nuuid = "{UUID}"\n\n'


def connections_made(client, upstream_id):
    """The upstream connections the client made to `upstream_id` so far."""
    return [l for l in client.stderr_lines() if l.startswith(f"upstream `{upstream_id}`: ") and " connected to " in l]


class Pool(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velt-pool-")
        self.children = []

    def tearDown(self):
        for child in self.children:
            if child.proc.poll() is None:
                try:
                    os.kill(child.proc.pid, signal.SIGCONT)
                except OSError:
                    pass
            child.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def upstream(self, name):
        child, port = start_upstream(UPSTREAM, os.path.join(self.dir, f"certs-{name}"))
        self.children.append(child)
        return child, port

    def client(self, config):
        path = os.path.join(self.dir, "client.toml")
        with open(path, "w") as f:
            f.write(config)
        child, port, _ = start_client(CLIENT, path)
        self.children.append(child)
        return child, port

    def test_1000_concurrent_connects_open_at_most_the_pool_size(self):
        if not raise_descriptor_limit(BURST):
            self.skipTest(f"the descriptor limit is too low for {BURST} connections")
        _, upstream_port = self.upstream("up")
        client, port = self.client('mixed_listen = "127.0.0.1:0"\n\n' + upstream_entry("up", upstream_port) +
                                   '[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n')
        failures = asyncio.run(blob_burst(port, BURST, BLOB, BURST_LIMIT))
        self.assertEqual(failures, [], f"{len(failures)} of {BURST} failed")
        made = connections_made(client, "up")
        self.assertGreaterEqual(len(made), 1)
        self.assertLessEqual(len(made), POOL_MAX_SIZE, made)

    def test_silent_upstream_resets_transfers_in_flight_and_new_ones_use_the_fallback(self):
        main, main_port = self.upstream("main")
        _, spare_port = self.upstream("spare")
        origin = TcpOrigin(paced_sender(0.05, 300))
        try:
            client, port = self.client(
                'mixed_listen = "127.0.0.1:0"\ndefault_upstream = "main"\nfallback_upstream = "spare"\n\n' +
                upstream_entry("main", main_port) + upstream_entry("spare", spare_port) +
                '[routing]\ndefault_action = { kind = "proxy", upstream = "main" }\n')
            downloads = [socks_connect(port, origin.port) for _ in range(12)]
            for sock in downloads:
                self.assertTrue(sock.recv(4096), "the download runs before the upstream stops")
            ends = {}

            def read_to_end(i, sock):
                sock.settimeout(RESET_WITHIN + 30)
                try:
                    while sock.recv(1 << 16):
                        pass
                    ends[i] = ("orderly", time.monotonic())
                except ConnectionResetError:
                    ends[i] = ("reset", time.monotonic())
                except OSError as e:
                    ends[i] = (type(e).__name__, time.monotonic())

            readers = [threading.Thread(target=read_to_end, args=(i, s), daemon=True) for i, s in enumerate(downloads)]
            for t in readers:
                t.start()
            os.kill(main.proc.pid, signal.SIGSTOP)
            stopped = time.monotonic()
            for t in readers:
                t.join(RESET_WITHIN + 40)
            for sock in downloads:
                sock.close()
            self.assertEqual(len(ends), len(downloads), ends)
            kinds = sorted({kind for kind, _ in ends.values()})
            self.assertEqual(kinds, ["reset"], ends)
            latest = max(at for _, at in ends.values()) - stopped
            self.assertLess(latest, RESET_WITHIN, f"the last download ended {latest:.1f} s after the stop")
            # A new connection now gets through: the stopped upstream's
            # connection is no longer handed out, and the fallback serves.
            fresh = socks_connect(port, origin.port, timeout=60)
            fresh.settimeout(60)
            self.assertTrue(fresh.recv(4096))
            fresh.close()
        finally:
            origin.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
