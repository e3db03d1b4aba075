"""1000 SOCKS5 connections at once, each carrying 1 MiB from a local origin
straight through the mixed port, with a process-name rule in place so that
every connection has its owning process looked up. Every transfer must
arrive whole.

Usage: inbound_load_test.py CLIENT SOURCE_DIR
"""
import asyncio
import hashlib
import os
import resource
import shutil
import socket
import struct
import sys
import tempfile
import unittest

from inbound_support import start_client

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

CONNECTIONS = 1000
SIZE = 1 << 20
BLOB = hashlib.shake_256(b"velt load").digest(SIZE)


async def serve_blob(reader, writer):
    try:
        writer.write(BLOB)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


def connect_and_greet(proxy_port, origin_port):
    # Connected and greeted before the event loop runs anything else: the
    # proxy waits at most 2 s for a client's first byte, and this one busy
    # process, reading a thousand transfers, could otherwise write it late.
    # Greeting and request go in one write for the same reason.
    sock = socket.create_connection(("127.0.0.1", proxy_port), timeout=30)
    sock.sendall(b"\x05\x01\x00" + b"\x05\x01\x00\x01\x7f\x00\x00\x01" + struct.pack(">H", origin_port))
    sock.setblocking(False)
    return sock


async def transfer(proxy_port, origin_port):
    try:
        sock = connect_and_greet(proxy_port, origin_port)
    except OSError as e:
        return f"connect: {type(e).__name__}: {e}"
    reader, writer = await asyncio.open_connection(sock=sock)
    try:
        if await reader.readexactly(2) != b"\x05\x00":
            return "method choice refused"
        reply = await reader.readexactly(10)
        if reply[:2] != b"\x05\x00":
            return f"reply {reply!r}"
        got = 0
        while True:
            chunk = await reader.read(1 << 16)
            if not chunk:
                break
            if BLOB[got:got + len(chunk)] != chunk:
                return f"bytes differ after {got}"
            got += len(chunk)
        if got != SIZE:
            return f"{got} bytes of {SIZE}"
        return None
    except (ConnectionError, OSError, asyncio.IncompleteReadError) as e:
        return f"{type(e).__name__}: {e}"
    finally:
        writer.close()


# Seconds for all the transfers together. A thread-sanitiser build on a machine
# busy with other tests needs minutes for them; a hang still ends here, before
# the test's own limit.
TRANSFER_LIMIT = 540


async def run_all(proxy_port):
    server = await asyncio.start_server(serve_blob, "127.0.0.1", 0, backlog=4096)
    origin_port = server.sockets[0].getsockname()[1]
    try:
        results = await asyncio.wait_for(
            asyncio.gather(*(transfer(proxy_port, origin_port) for _ in range(CONNECTIONS))), timeout=TRANSFER_LIMIT)
    finally:
        server.close()
    return [r for r in results if r is not None]


class Load(unittest.TestCase):
    def test_1000_concurrent_transfers_all_arrive_whole(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = 4 * CONNECTIONS + 256
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"descriptor limit {hard} is below {wanted}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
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
            failures = asyncio.run(run_all(port))
            self.assertEqual(len(failures), 0, f"{len(failures)} failed, for example {failures[:5]}")
        finally:
            if client:
                client.stop()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
