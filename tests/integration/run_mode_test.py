"""Run-mode start-up of the client: its lines on each stream, the fatal and
the non-fatal failures, and an accept loop that survives running out of
descriptors.

Usage: run_mode_test.py CLIENT SOURCE_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from inbound_support import STARTUP_LIMIT, UUID, Child, exchange, start_client
from velt_run import BUILD_LINE, config_summary, run

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)

with open(CLIENT, "rb") as _f:
    UBSAN_BUILD = b"__ubsan_handle_dynamic_type_cache_miss" in _f.read()


def upstream(ident, server):
    return f'[[upstreams]]\nid = "{ident}"\nserver = "{server}"\nsni = "s"\nuuid = "{UUID}"\n\n'


SUMMARY_DEFAULTS = config_summary(tun_enabled=False, default_upstream="a")


class RunMode(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velt-run-")
        self.children = []

    def tearDown(self):
        for c in self.children:
            c.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, text):
        path = os.path.join(self.dir, "client.toml")
        with open(path, "w") as f:
            f.write(text)
        return path

    def start(self, text, env_extra=None):
        child, port, lines = start_client(CLIENT, self.write(text), env_extra)
        self.children.append(child)
        return child, port, lines

    def test_startup_lines_on_each_stream(self):
        text = ('mixed_listen = "127.0.0.1:0"\ndefault_upstream = "a"\n' + upstream("a", "127.0.0.1:8443") +
                upstream("b", "127.0.0.1"))
        child, port, lines = self.start(text)
        self.assertNotEqual(port, 0)
        # The warm-up task's line may come at any point after the listener's.
        lines = [l for l in lines if not l.startswith("velt-client warm pool: ")]
        self.assertEqual(lines, [
            BUILD_LINE.rstrip("\n"),
            SUMMARY_DEFAULTS,
            f"velt-client mixed inbound (SOCKS5 + HTTP CONNECT) listening on 127.0.0.1:{port}",
            "velt-client routing default action: proxy(a)",
        ])
        # Standard error is read by a thread of its own: its lines may trail
        # the last one of standard output (here and below).
        self.assertTrue(child.wait_err(lambda l: l.startswith("upstream `b` pinned to "), 10), child.stderr_lines())
        err = child.stderr_lines()
        pinned = [l for l in err if " pinned to " in l]
        self.assertEqual(pinned, ["upstream `a` pinned to [127.0.0.1:8443]", "upstream `b` pinned to [127.0.0.1:443]"])
        # The listener is live: a SOCKS5 greeting gets its answer.
        got, _ = exchange(port, b"\x05\x01\x02")
        self.assertEqual(got, b"\x05\xff")

    def test_summary_shows_normalised_values_and_the_gpu_warning(self):
        text = ('mixed_listen = "127.0.0.1:0"\ngpu_offload_experimental = true\ngame_p2p_no_reply_packets = 0\n'
                'game_p2p_no_reply_timeout_ms = 0\n' + upstream("a", "127.0.0.1:8443") +
                '[routing]\ndefault_action = { kind = "chain", upstream = "a" }\n')
        child, _, lines = self.start(text)
        summary = lines[1]
        self.assertIn("game_p2p_no_reply_packets=1,", summary)
        self.assertIn("game_p2p_no_reply_timeout_ms=1,", summary)
        self.assertIn("gpu_offload_experimental=true,", summary)
        self.assertEqual(lines[-1], "velt-client routing default action: chain(a)")
        warning = ("warn: gpu_offload_experimental=true requested, but this build keeps GPU offload disabled "
                   "and uses CPU crypto for latency/stability")
        self.assertTrue(child.wait_err(lambda l: l == warning, 10), child.stderr_lines())

    def test_default_action_lines(self):
        for action, shown in (('{ kind = "direct" }', "direct"), ('{ kind = "block" }', "block"),
                              ('{ kind = "proxy", upstream = "a" }', "proxy(a)")):
            with self.subTest(shown):
                text = ('mixed_listen = "127.0.0.1:0"\n' + upstream("a", "127.0.0.1:8443") +
                        f'[routing]\ndefault_action = {action}\n')
                _, _, lines = self.start(text)
                self.assertEqual(lines[-1], f"velt-client routing default action: {shown}")

    def test_unparsable_server_port_only_warns(self):
        text = 'mixed_listen = "127.0.0.1:0"\n' + upstream("a", "h.invalid:99999")
        child, _, _ = self.start(text)
        # Standard error is read on its own thread: the line may come in after
        # the last start-up line of standard output.
        warning = ("warn: upstream `a` startup DNS lookup failed (invalid server port); "
                   "falling back to live DNS on demand")
        self.assertTrue(child.wait_err(lambda l: l == warning, STARTUP_LIMIT), child.stderr_lines())
        self.assertFalse([l for l in child.stderr_lines() if " pinned to " in l])

    def test_unknown_upstream_in_a_rule_ends_start_up_after_the_summary(self):
        text = ('mixed_listen = "127.0.0.1:0"\n' + upstream("a", "127.0.0.1:8443") +
                '[routing]\ndefault_action = { kind = "direct" }\n\n'
                '[[routing.rules]]\nmatch_port = [25]\naction = { kind = "proxy", upstream = "zz" }\n')
        rc, out, err = run(CLIENT, ["--config", self.write(text)])
        self.assertEqual(rc, 1)
        self.assertEqual(out, BUILD_LINE + SUMMARY_DEFAULTS + "\n")
        self.assertEqual(err.splitlines()[-1], 'Error: "routing: unknown upstream `zz`"')

    def test_mixed_listener_in_use_ends_start_up(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        try:
            taken = holder.getsockname()[1]
            text = f'mixed_listen = "127.0.0.1:{taken}"\n' + upstream("a", "127.0.0.1:8443")
            rc, out, err = run(CLIENT, ["--config", self.write(text)])
        finally:
            holder.close()
        self.assertEqual(rc, 1)
        self.assertEqual(out, BUILD_LINE + SUMMARY_DEFAULTS + "\n")
        self.assertEqual(err.splitlines()[-1],
                         'Error: Os { code: 98, kind: AddrInUse, message: "Address already in use" }')

    @unittest.skipIf(UBSAN_BUILD, "UBSan's type check probes memory through a new pipe and misreports every "
                     "virtual call once the process has no descriptor left; runs on the debug and release builds")
    def test_running_out_of_descriptors_does_not_end_the_accept_loop(self):
        text = 'mixed_listen = "127.0.0.1:0"\n' + upstream("a", "127.0.0.1:9")
        path = self.write(text)
        child = Child(["prlimit", "--nofile=48:48", CLIENT, "--config", path])
        self.children.append(child)
        lines = []
        while not (lines and lines[-1].startswith("velt-client routing default action: ")):
            line = child.next_out()
            self.assertIsNotNone(line, child.stderr_lines())
            lines.append(line)
        port = int([l for l in lines if " listening on " in l][0].rsplit(":", 1)[1])
        # Silent connections hold a descriptor each for the 2 s first-byte wait.
        held = [socket.create_connection(("127.0.0.1", port)) for _ in range(80)]
        try:
            self.assertTrue(child.wait_err(lambda l: l == "warn: mixed inbound accept failed (Too many open files "
                                           "(os error 24)); retrying in 100 ms", 10), child.stderr_lines()[-5:])
        finally:
            for s in held:
                s.close()
        # Once the held connections are gone the port serves again.
        deadline = time.monotonic() + 20
        answered = b""
        while time.monotonic() < deadline and answered != b"\x05\xff":
            try:
                answered, _ = exchange(port, b"\x05\x01\x02", timeout=5)
            except OSError:
                time.sleep(0.2)
        self.assertEqual(answered, b"\x05\xff")
        self.assertIsNone(child.proc.poll())


if __name__ == "__main__":
    unittest.main(verbosity=2)
