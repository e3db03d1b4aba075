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
import hashlib
import os
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest

from inbound_support import FileServer, make_origin_files, sha256, start_client, start_upstream, upstream_toml

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)

FETCHES = 16
FETCH_SIZE = 1_000_000
DEADLINE = 10.0  # seconds for all fetches: a failure bound, not a speed target
RSS_GROWTH_LIMIT = 64 << 20
# Far more than the kernel's socket buffers and the client's budgets hold,
# so that the paused download does hold its connection's reader.
BIG_SIZE = 96 << 20
BIG = hashlib.shake_256(b"velt paused reader").digest(BIG_SIZE)
ASAN_OPTIONS = "detect_leaks=0:abort_on_error=1:quarantine_size_mb=8"
PAUSE = 3.0  # how long the resuming reader pauses (within the 5 s it is promised)
STATE = {}


class BigOrigin:
    """Sends BIG to every connection, then ends it in order."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stop = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _serve(conn):
        try:
            conn.settimeout(120)
            conn.sendall(BIG)
            conn.shutdown(socket.SHUT_WR)
            conn.recv(1)
        except OSError:
            pass  # the download was reset: expected for the paused reader
        finally:
            conn.close()

    def close(self):
        self.stop = True
        self.sock.close()


def client_toml(upstream_port, pool):
    return upstream_toml(upstream_port) + pool + (
        '\n[routing]\ndefault_action = { kind = "proxy", upstream = "up" }\n')


def setUpModule():
    d = tempfile.mkdtemp(prefix="velt-paused-")
    STATE["dir"] = d
    www, digest = make_origin_files(d, FETCH_SIZE)
    STATE["files"] = FileServer(www)
    STATE["digest"] = digest
    STATE["big"] = BigOrigin()
    upstream, upstream_port = start_upstream(UPSTREAM, os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    pools = {
        # Every stream on one connection.
        "one connection": "pool_min_size = 1\npool_max_size = 1\npool_max_streams_per_conn = 32\n",
        "shipped pool": "",
    }
    for name, pool in pools.items():
        path = os.path.join(d, name.replace(" ", "-") + ".toml")
        with open(path, "w") as f:
            # Pool keys sit before the first table, with the top-level keys.
            f.write(pool + client_toml(upstream_port, ""))
        # Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
        # default) before reuse, which would count as the client's growth.
        client, port, _ = start_client(CLIENT, path, {"ASAN_OPTIONS": ASAN_OPTIONS})
        STATE[name] = (client, port)


def tearDownModule():
    for name in ("one connection", "shipped pool"):
        if name in STATE:
            STATE[name][0].stop()
    for key in ("upstream",):
        if key in STATE:
            STATE[key].stop()
    for key in ("files", "big"):
        if key in STATE:
            STATE[key].close()
    shutil.rmtree(STATE.get("dir", ""), ignore_errors=True)


def read_exactly(sock, n):
    out = bytearray()
    while len(out) < n:
        chunk = sock.recv(min(n - len(out), 1 << 20))
        if not chunk:
            raise AssertionError(f"connection ended after {len(out)} of {n} bytes")
        out += chunk
    return bytes(out)


def socks5_connect(proxy_port, port, timeout):
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=timeout)
    sock.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", port))
    assert read_exactly(sock, 2) == b"\x05\x00"
    reply = read_exactly(sock, 10)
    assert reply[1] == 0, f"CONNECT refused: {reply!r}"
    return sock


def fetch(proxy_port, files_port, deadline, results, index):
    """One HTTP fetch of the blob through the SOCKS5 port; its outcome goes
    to results[index]."""
    try:
        sock = socks5_connect(proxy_port, files_port, timeout=max(0.1, deadline - time.monotonic()))
        with sock:
            sock.sendall(b"GET /blob.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            data = bytearray()
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"only {len(data)} bytes by the deadline")
                sock.settimeout(left)
                chunk = sock.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.0 200"):
            raise AssertionError(f"answer {head[:40]!r}")
        results[index] = ("ok", sha256(body), len(body))
    except Exception as e:  # recorded and reported by the test
        results[index] = ("failed", f"{type(e).__name__}: {e}", 0)


class RssWatch:
    """The highest resident set of a process while it runs, sampled."""

    def __init__(self, pid):
        self.path = f"/proc/{pid}/status"
        self.base = self.read()
        self.peak = self.base
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def read(self):
        with open(self.path) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise AssertionError("no VmRSS")

    def _run(self):
        while not self.stop.wait(0.02):
            self.peak = max(self.peak, self.read())

    def growth(self):
        self.stop.set()
        self.thread.join(timeout=5)
        self.peak = max(self.peak, self.read())
        return self.peak - self.base


def start_paused_download(proxy_port):
    """A download whose reader takes its first bytes, then stops."""
    sock = socks5_connect(proxy_port, STATE["big"].port, timeout=60)
    first = read_exactly(sock, 1 << 16)
    assert first == BIG[: 1 << 16]
    return sock


def run_fetches(proxy_port):
    results = [None] * FETCHES
    deadline = time.monotonic() + DEADLINE
    threads = [threading.Thread(target=fetch, args=(proxy_port, STATE["files"].port, deadline, results, i))
               for i in range(FETCHES)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=DEADLINE + 30)
    return results


class PausedReader(unittest.TestCase):
    def check_fetches(self, results):
        failed = [(i, r) for i, r in enumerate(results) if r is None or r[0] != "ok"]
        self.assertEqual(failed, [], "fetches that did not complete by the deadline")
        for r in results:
            self.assertEqual(r[1:], (STATE["digest"], FETCH_SIZE))

    def test_paused_indefinitely(self):
        for name in ("one connection", "shipped pool"):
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
                    self.assertLessEqual(growth, RSS_GROWTH_LIMIT, f"RSS grew by {growth >> 20} MiB")
                finally:
                    paused.close()

    def test_reader_resuming_within_5_s_gets_every_byte(self):
        for name in ("one connection", "shipped pool"):
            with self.subTest(pool=name):
                client, proxy_port = STATE[name]
                resets_before = [l for l in client.stderr_lines() if "reset: its reader took nothing" in l]
                paused = start_paused_download(proxy_port)
                paused_at = time.monotonic()
                fetcher = threading.Thread(target=lambda: STATE.__setitem__("resumed", run_fetches(proxy_port)))
                fetcher.start()
                try:
                    # The user pauses (a real pause: it is what is tested).
                    time.sleep(max(0.0, PAUSE - (time.monotonic() - paused_at)))
                    paused.settimeout(60)
                    rest = read_exactly(paused, BIG_SIZE - (1 << 16))
                    self.assertEqual(hashlib.sha256(rest).digest(), hashlib.sha256(BIG[1 << 16:]).digest())
                    self.assertEqual(paused.recv(1), b"", "the download did not end in order")
                finally:
                    paused.close()
                    fetcher.join(timeout=DEADLINE + 30)
                self.check_fetches(STATE["resumed"])
                resets_after = [l for l in client.stderr_lines() if "reset: its reader took nothing" in l]
                self.assertEqual(resets_after, resets_before)


if __name__ == "__main__":
    unittest.main(verbosity=2)
