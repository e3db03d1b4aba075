"""Check mode over the shipped configurations, and its lack of side effects."""
import glob
import os
import shutil
import sys
import tempfile
import unittest

from velt_run import BUILD_LINE, run

BINARY = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)


def shipped_files():
    files = [os.path.join("deploy", "velt-client.toml")]
    files += sorted(os.path.relpath(p, SOURCE_DIR)
                    for p in glob.glob(os.path.join(SOURCE_DIR, "deploy", "examples", "*")))
    return files


class CheckMode(unittest.TestCase):
    def test_shipped_files_pass(self):
        files = shipped_files()
        self.assertGreaterEqual(len(files), 5)
        for rel in files:
            word = "json" if rel.endswith(".json") else "toml"
            for args, shown in (([ "--check-config", rel], rel), (["--check-config=" + rel], rel),
                                (["check", "--config", rel], rel)):
                with self.subTest(args=args):
                    rc, out, err = run(BINARY, args, cwd=SOURCE_DIR)
                    self.assertEqual(err, "")
                    self.assertEqual(out, BUILD_LINE + f"velt-client {word} config check ok: {shown}\n")
                    self.assertEqual(rc, 0)

    def test_default_path(self):
        rc, out, err = run(BINARY, ["check"], cwd=SOURCE_DIR)
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, BUILD_LINE + "velt-client toml config check ok: deploy/velt-client.toml\n")

    def test_warnings_go_to_stderr(self):
        d = tempfile.mkdtemp(prefix="velt-check-")
        try:
            path = os.path.join(d, "legacy.toml")
            with open(path, "w") as f:
                f.write('socks5_listen = "127.0.0.1:1081"\nserver = "127.0.0.1"\nsni = "s"\nuuid = "u"\n')
            rc, out, err = run(BINARY, ["check", "--config", path])
            self.assertEqual(rc, 0)
            self.assertEqual(out, BUILD_LINE + f"velt-client toml config check ok: {path}\n")
            self.assertEqual(err.splitlines(), [
                "warn: `socks5_listen` is deprecated; using 127.0.0.1:1081 as the unified port. "
                "Migrate to `mixed_listen` in the next config update.",
                "warn: top-level `server`/`sni`/`uuid`/`verify_cert` are deprecated. Lowered into "
                "an implicit upstream `default`.  Migrate to the [[upstreams]] array.",
            ])
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_no_socket_is_created(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        d = tempfile.mkdtemp(prefix="velt-strace-")
        try:
            log = os.path.join(d, "trace")
            trace = ("strace", "-f", "-qq", "-e", "trace=socket,connect,bind", "-o", log)
            # The tracer sees a socket when one is made (a control run).
            rc, _, _ = run(sys.executable, ["-c", "import socket; socket.socket().close()"],
                           prefix=trace)
            self.assertEqual(rc, 0)
            with open(log) as f:
                self.assertIn("socket(", f.read())
            for rel in shipped_files():
                rc, out, _ = run(BINARY, ["--check-config", rel], cwd=SOURCE_DIR, prefix=trace)
                self.assertEqual(rc, 0, rel)
                self.assertTrue(out.endswith(f"config check ok: {rel}\n"), out)
                with open(log) as f:
                    calls = [l for l in f if "socket(" in l or "connect(" in l or "bind(" in l]
                self.assertEqual(calls, [], rel)
        finally:
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
