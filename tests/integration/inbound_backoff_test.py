"""Per-/24 backoff of the mixed inbound port against a garbage-sending source
that is not loopback. Runs inside a network namespace it creates itself
(`unshare -rn`), where the documentation prefixes 192.0.2.0/24 and
198.51.100.0/24 live on the namespace's own loopback device; exits with 77
(skipped) when namespaces are unavailable.

Usage: inbound_backoff_test.py CLIENT SOURCE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

WARNING = ("warn: per-/24 mixed-inbound backoff engaged for 192.0.2.0/24 "
           "(20 classifying errors in 60 s window)")


class Backoff(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for cmd in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", "192.0.2.1/24", "dev", "lo"],
                    ["ip", "addr", "add", "192.0.2.10/24", "dev", "lo"],
                    ["ip", "addr", "add", "192.0.2.20/24", "dev", "lo"],
                    ["ip", "addr", "add", "198.51.100.1/24", "dev", "lo"]):
            subprocess.run(cmd, check=True)
        cls.dir = tempfile.mkdtemp(prefix="velt-backoff-")
        path = os.path.join(cls.dir, "client.toml")
        with open(path, "w") as f:
            f.write('mixed_listen = "0.0.0.0:0"\n\n[[upstreams]]\nid = "a"\nserver = "127.0.0.1:9"\nsni = "s"\n'
                    f'uuid = "{UUID}"\n')
        cls.client, cls.port, _ = start_client(CLIENT, path)

    @classmethod
    def tearDownClass(cls):
        cls.client.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def garbage(self, source, count):
        for _ in range(count):
            got, took = exchange(self.port, b"x", host="192.0.2.1", source=(source, 0))
            self.assertEqual(got, b"")
            self.assertLess(took, 1.5)

    def greeting(self, source, host="192.0.2.1"):
        got, took = exchange(self.port, b"\x05\x01\x02", host=host, source=(source, 0))
        return got, took

    def warnings(self):
        return [l for l in self.client.stderr_lines() if "backoff engaged" in l]

    def test_a_garbage_sending_source_is_backed_off_and_loopback_never_is(self):
        # Loopback sources are never counted.
        for _ in range(25):
            exchange(self.port, b"x", host="127.0.0.1", source=("127.0.0.1", 0))
        self.assertEqual(self.greeting("127.0.0.1", host="127.0.0.1")[0], b"\x05\xff")
        self.assertEqual(self.warnings(), [])

        # Twenty classifying errors are tolerated; the /24 still gets answers.
        # (The greeting's answer is the event: the table decided before it.)
        self.garbage("192.0.2.10", 20)
        self.assertEqual(self.greeting("192.0.2.10")[0], b"\x05\xff")
        self.assertEqual(self.warnings(), [])

        # The twenty-first engages the backoff, with one warning.
        self.garbage("192.0.2.10", 1)
        self.assertTrue(self.client.wait_err(lambda l: l == WARNING, 5), self.client.stderr_lines()[-5:])

        # The whole /24 is now refused at once, without a reply.
        for source in ("192.0.2.10", "192.0.2.20"):
            got, took = self.greeting(source)
            self.assertEqual(got, b"", source)
            self.assertLess(took, 1.0)
        # Each refusal is decided before the connection closes, so once the
        # exchanges have ended nothing more can be printed for them.
        self.garbage("192.0.2.20", 5)
        self.assertEqual(self.warnings(), [WARNING])

        # Other networks are unaffected.
        self.assertEqual(self.greeting("198.51.100.1")[0], b"\x05\xff")
        self.assertEqual(self.greeting("127.0.0.1", host="127.0.0.1")[0], b"\x05\xff")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from inbound_support import UUID, enter_namespace, exchange, start_client  # noqa: E402
    enter_namespace(__file__)
    CLIENT = sys.argv.pop(1)
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
