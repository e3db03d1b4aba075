"""1000 SOCKS5 connections at once, each carrying 1 MiB from a local origin
straight through the mixed port, with a process-name rule in place so that
every connection has its owning process looked up. Every transfer must
arrive whole.

Usage: inbound_load_test.py CLIENT SOURCE_DIR
"""
import asyncio
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

from inbound_support import blob_burst, raise_descriptor_limit, start_client

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

CONNECTIONS = 1000
SIZE = 1 << 20
BLOB = hashlib.shake_256(b"velt load").digest(SIZE)


# Seconds for all the transfers together. A thread-sanitiser build on a machine
# busy with other tests needs minutes for them; a hang still ends here, before
# the test's own limit.
TRANSFER_LIMIT = 540


class Load(unittest.TestCase):
    def test_1000_concurrent_transfers_all_arrive_whole(self):
        if not raise_descriptor_limit(CONNECTIONS):
            self.skipTest(f"the descriptor limit is too low for {CONNECTIONS} connections")
        d = tempfile.mkdtemp(prefix="velt-load-")
        client = None
        try:
            path = os.path.join(d, "client.toml")
            with open(path, "w") as f:
                f.write('mixed_listen = "127.0.0.1:0"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:9"\n'
                        'sni = "s"\nuuid = "00112233-4455-6677-8899-aabbccddeeff"\n\n'
                        '[routing]\ndefault_action = { kind = "direct" }\n\n'
                        '[[routing.rules]]\nmatch_process_name = ["no-such-program.exe"]\n'
                        'action = { kind = "block" }\n')
            client, port, _ = start_client(CLIENT, path)
            failures = asyncio.run(blob_burst(port, CONNECTIONS, BLOB, TRANSFER_LIMIT))
            self.assertEqual(len(failures), 0, f"{len(failures)} failed, for example {failures[:5]}")
        finally:
            if client:
                client.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
