"""scripts/run as a user starts it: the test upstream on 127.0.0.1:8443 and
the client on deploy/velt-client.toml (127.0.0.1:1080), then a curl through
the printed socks5h proxy, then Ctrl-C stops both. Runs inside a network
namespace it creates itself so the fixed ports cannot clash with anything;
exits with 77 (skipped) when namespaces are unavailable.

Usage: run_script_test.py CLIENT SOURCE_DIR
"""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest



def port_open(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class RunScript(unittest.TestCase):
    def test_run_then_curl_then_ctrl_c(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        d = tempfile.mkdtemp(prefix="velt-runscript-")
        www = os.path.join(d, "www")
        os.mkdir(www)
        blob = os.urandom(512 * 1024)
        with open(os.path.join(www, "blob.bin"), "wb") as f:
            f.write(blob)
        origin = FileServer(www)
        build_dir = os.path.dirname(os.path.dirname(os.path.abspath(CLIENT)))
        script = Child(["bash", os.path.join(SOURCE_DIR, "scripts", "run")], {"VELT_RUN_BUILD_DIR": build_dir})
        try:
            hint = None
            deadline = time.monotonic() + 60
            while hint is None and time.monotonic() < deadline:
                line = script.next_out(timeout=max(0.1, deadline - time.monotonic()))
                if line is None:
                    break
                if line.startswith("velt-client is running: try "):
                    hint = line
            self.assertIsNotNone(hint, script.stderr_lines())
            self.assertIn("curl -x socks5h://127.0.0.1:1080 ", hint)

            r = subprocess.run(["curl", "-s", "-m", "30", "-x", "socks5h://127.0.0.1:1080",
                                f"http://localhost:{origin.port}/blob.bin"], capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(sha256(r.stdout), sha256(blob))

            script.proc.send_signal(signal.SIGINT)
            script.proc.wait(timeout=20)
            self.assertFalse(port_open(1080), "the client still listens after Ctrl-C")
            self.assertFalse(port_open(8443), "the test upstream still listens after Ctrl-C")
        finally:
            script.stop()
            origin.close()
            shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from inbound_support import Child, FileServer, enter_namespace, sha256  # noqa: E402
    enter_namespace(__file__)
    CLIENT = sys.argv.pop(1)
    SOURCE_DIR = sys.argv.pop(1)
    unittest.main(verbosity=2)
