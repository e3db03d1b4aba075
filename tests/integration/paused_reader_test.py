"""One application connection whose reader stops does not freeze the other
connections that share its pooled upstream connection.

Through the SOCKS5 port: a download whose reader takes a little and then
stops, and right after it 16 parallel 1 MB fetches through the same client.
Every fetch must arrive intact within the failure deadline, and the client's
resident memory may grow by at most 64 MiB meanwhile. Run once with every
stream on one pooled connection (the multiplexer keeps them apart) and once
with the shipped pool settings (the pool also places new streams away from a
connection whose reader is held). A reader that resumes within 5 s of its
pause gets every byte, and the download then ends in order.

Usage: paused_reader_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import os
import sys
import tempfile
import threading
import time
import unittest

from inbound_support import (FETCHES, FETCH_DEADLINE, FETCH_SIZE, LONG_DOWNLOAD_SIZE, PAUSE, PAUSED_READER_POOLS,
                             RSS_GROWTH_LIMIT, SMALL_QUARANTINE, STALL_RESET, FileServer, RssWatch, TcpOrigin,
                             fetch_all, long_download, make_origin_files, read_exactly, rss_bound_applies,
                             send_then_end, sha256, socks_connect, start_client, start_upstream, tear_down_module,
                             upstream_toml)

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

STATE = {}


def client_toml(upstream_port, pool):
    return upstream_toml(upstream_port) + pool + (
        '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n')


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-paused-")
    STATE["dir"] = d
    www, digest = make_origin_files(d, FETCH_SIZE)
    STATE["files"] = FileServer(www)
    STATE["digest"] = digest
    STATE["big"] = TcpOrigin(lambda conn: send_then_end(conn, long_download()))
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    for name, pool in PAUSED_READER_POOLS.items():
        path = os.path.join(d, name.replace(" ", "-") + ".toml")
        with open(path, "w") as f:
            # Pool keys sit before the first table, with the top-level keys.
            f.write(pool + client_toml(upstream_port, ""))
        client, port, _ = start_client(CLIENT, path, SMALL_QUARANTINE)
        STATE[name] = (client, port)


def tearDownModule():
    for name in PAUSED_READER_POOLS:
        if name in STATE:
            STATE[name][0].stop()
    tear_down_module(STATE, stopped=("upstream",), closed=("files", "big"))


def start_paused_download(proxy_port):
    """A download whose reader takes its first bytes, then stops."""
    sock = socks_connect(proxy_port, STATE["big"].port, timeout=60)
    first = read_exactly(sock, 1 << 16)
    assert first == long_download()[: 1 << 16]
    return sock


def run_fetches(proxy_port):
    return fetch_all(lambda timeout: socks_connect(proxy_port, STATE["files"].port, timeout), FETCHES, FETCH_DEADLINE)


class PausedReader(unittest.TestCase):
    def check_fetches(self, results):
        failed = [(i, r) for i, r in enumerate(results) if r is None or r[0] != "ok"]
        self.assertEqual(failed, [], "fetches that did not complete by the deadline")
        for r in results:
            self.assertEqual(r[1:], (STATE["digest"], FETCH_SIZE))

    def test_paused_indefinitely(self):
        for name in PAUSED_READER_POOLS:
            with self.subTest(pool=name):
                client, proxy_port = STATE[name]
                rss = RssWatch(client.proc.pid)
                paused = start_paused_download(proxy_port)
                try:
                    started = time.monotonic()
                    results = run_fetches(proxy_port)
                    took = time.monotonic() - started
                    self.check_fetches(results)
                    growth = rss.growth()
                    print(f"\n{name}: 16 fetches done after {took:.1f} s, RSS growth {growth / (1 << 20):.1f} MiB",
                          file=sys.stderr)
                    if rss_bound_applies(CLIENT):
                        self.assertLessEqual(growth, RSS_GROWTH_LIMIT, f"RSS grew by {growth >> 20} MiB")
                finally:
                    paused.close()

    def test_reader_resuming_within_5_s_gets_every_byte(self):
        for name in PAUSED_READER_POOLS:
            with self.subTest(pool=name):
                client, proxy_port = STATE[name]
                resets_before = [l for l in client.stderr_lines() if STALL_RESET in l]
                paused = start_paused_download(proxy_port)
                paused_at = time.monotonic()
                fetcher = threading.Thread(target=lambda: STATE.__setitem__("resumed", run_fetches(proxy_port)))
                fetcher.start()
                try:
                    # The user pauses (a real pause: it is what is tested).
                    time.sleep(max(0.0, PAUSE - (time.monotonic() - paused_at)))
                    paused.settimeout(60)
                    rest = read_exactly(paused, LONG_DOWNLOAD_SIZE - (1 << 16))
                    self.assertEqual(sha256(rest), sha256(long_download()[1 << 16:]))
                    self.assertEqual(paused.recv(1), b"", "the download did not end in order")
                finally:
                    paused.close()
                    fetcher.join(timeout=FETCH_DEADLINE + 30)
                self.check_fetches(STATE["resumed"])
                resets_after = [l for l in client.stderr_lines() if STALL_RESET in l]
                self.assertEqual(resets_after, resets_before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
