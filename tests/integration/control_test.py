"""The control channel with the shipped control client (scripts/velt-ctl)
against a running client.

Inside a network and mount namespace it creates itself (so the fixed ports
and the default socket place cannot clash with anything): the client on the
shipped deploy/velt-client.toml with the test upstream on 127.0.0.1:8443;
ping, the status document's shape checked with jq, counters that moved after
a fetch, set-active false/true around fetches, set-mode, quit ending the
process with status 0 within a second, and the socket file's mode.
A second client started beside the first, with the same socket place,
leaves the first one's socket alone and the first stays controllable.
Outside the namespace (as root): a client of another user is refused; and,
in a mount namespace with a private /tmp, a client run as another user
without a runtime directory does not use a /tmp directory that is not that
user's own private one, and velt-ctl finds the fresh one it uses instead.

Usage: control_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import glob
import json
import os
import pwd
import shutil
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from inbound_support import SKIPPED, UUID, Child, FileServer, make_origin_files, sha256, start_client

CLIENT = sys.argv.pop(1)
SOURCE_DIR = sys.argv.pop(1)
UPSTREAM = sys.argv.pop(1)
INSIDE = "--inside" in sys.argv
if INSIDE:
    sys.argv.remove("--inside")
PRIVATE_TMP = "--private-tmp" in sys.argv
if PRIVATE_TMP:
    sys.argv.remove("--private-tmp")

VELT_CTL = os.path.join(SOURCE_DIR, "scripts", "velt-ctl")
# The fallback-directory case: the programs' bytes, read before /tmp is made
# private (a checkout under /tmp is hidden then).
PROGRAMS_READ_BEFORE_MOUNT = {}
DEFAULT_CONFIG = os.path.join(SOURCE_DIR, "deploy", "velt-client.toml")
DEFAULT_SOCKET = "/run/velt-client/control.sock"

COUNTERS = [
    "reality_handshakes_ok", "reality_handshakes_failed", "reality_replays_rejected", "pq_handshakes_ok",
    "pq_handshakes_failed", "ech_handshakes_ok", "ech_fallbacks_to_reality", "fastpath_triggered",
    "fastpath_skipped_non_tls", "shaping_reprofiles", "quic_handshakes_ok", "quic_handshakes_failed",
    "rekey_events", "cover_traffic_bytes", "key_rotations", "pmtu_blackholes_detected", "pmtu_mss_clamp_applied",
    "reconnect_attempts", "reconnect_success", "reconnect_failed", "resume_attempts", "resume_success",
    "resume_failed", "tun_udp_flows_opened", "tun_udp_replies_sent", "tun_udp_replies_dropped",
    "tun_udp_ingress_dropped", "data_bytes_sent", "data_bytes_received",
]

# Every member in its order, and the type of each, in one jq program.
SHAPE = (
    '(keys_unsorted == ["kind","active","mode","default_action","upstreams","active_upstream_id",'
    '"transport_counters","turboplay_warning","peak_degradation","degradation_samples"])'
    ' and .kind == "status" and (.active|type) == "boolean" and (.mode == "proxy")'
    ' and .default_action == "proxy(local)"'
    ' and (.upstreams|length) == 1'
    ' and (.upstreams[0]|keys_unsorted) == ["id","server","warm_connections","last_error","tls_mode"]'
    ' and .upstreams[0].id == "local" and .upstreams[0].server == "127.0.0.1:8443"'
    ' and (.upstreams[0].warm_connections|type) == "number" and .upstreams[0].tls_mode == "standard"'
    ' and ((.upstreams[0].last_error|type) as $t | $t == "null" or $t == "string")'
    ' and (.active_upstream_id|test("^[0-9a-f]{16}$"))'
    ' and (.transport_counters|keys_unsorted) == $names'
    ' and ([.transport_counters[]|(type == "number" and . >= 0 and . == floor)]|all)'
    ' and .turboplay_warning == null and .peak_degradation == null'
    ' and (.degradation_samples|type) == "number"'
)


def ctl(*args, endpoint=None, user=None, program=VELT_CTL, timeout=30):
    # Another user may not reach this interpreter (it can live in root's home).
    python = "/usr/bin/python3" if user and os.path.exists("/usr/bin/python3") else sys.executable
    argv = [python, program]
    if endpoint:
        argv += ["--endpoint", endpoint]
    argv += list(args)
    if user:
        argv = ["runuser", "-u", user, "--"] + argv
    env = {k: v for k, v in os.environ.items() if k not in ("VELT_CONTROL_SOCKET", "XDG_RUNTIME_DIR")}
    r = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env)
    return r.returncode, r.stdout, r.stderr


def jq_check(document, program, *args):
    r = subprocess.run(["jq", "-e", *args, program], input=document, capture_output=True, text=True, timeout=30)
    return r.returncode == 0, r.stdout + r.stderr


def curl(proxy_port, url):
    return subprocess.run(["curl", "-s", "-m", "20", "-x", f"socks5h://127.0.0.1:{proxy_port}", url],
                          capture_output=True, timeout=60)


class ControlInNamespace(unittest.TestCase):
    """The shipped configuration, the default socket place."""

    def setUp(self):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A private /run: the default socket place belongs to this test alone.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/run"], check=True)
        self.dir = tempfile.mkdtemp(prefix="velt-control-")
        www, self.blob_hash = make_origin_files(self.dir, 256 * 1024)
        self.origin = FileServer(www)
        self.upstream = Child([UPSTREAM, "--listen", "127.0.0.1:8443", "--run-seconds", "600", "--uuid", UUID])
        line = self.upstream.next_out()
        self.assertIn("listening on 127.0.0.1:8443", line or "", self.upstream.stderr_lines())
        self.client, self.port, _ = start_client(CLIENT, DEFAULT_CONFIG, {"VELT_CONTROL_SOCKET": ""})
        self.assertEqual(self.port, 1080)
        self.url = f"http://localhost:{self.origin.port}/blob.bin"

    def tearDown(self):
        self.client.stop()
        self.upstream.stop()
        self.origin.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def wait_for_socket(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(DEFAULT_SOCKET):
            time.sleep(0.05)
        self.assertTrue(os.path.exists(DEFAULT_SOCKET), self.client.stderr_lines())

    def status(self):
        rc, out, err = ctl("status")
        self.assertEqual(rc, 0, err)
        return out

    def test_control_session(self):
        self.wait_for_socket()
        st = os.lstat(DEFAULT_SOCKET)
        self.assertTrue(stat.S_ISSOCK(st.st_mode))
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)

        self.assertEqual(ctl("ping"), (0, "pong\n", ""))

        # Right after start-up: the shape, nothing counted, no report.
        before = self.status()
        self.assertEqual(before, json.dumps(json.loads(before), indent=2) + "\n", "pretty-printed")
        ok, why = jq_check(before, SHAPE, "--argjson", "names", json.dumps(COUNTERS))
        self.assertTrue(ok, why + before)
        doc = json.loads(before)
        self.assertTrue(doc["active"])
        self.assertEqual(doc["active_upstream_id"], sha256(UUID.encode())[:16])
        self.assertEqual(doc["transport_counters"]["data_bytes_sent"], 0)
        self.assertEqual(doc["transport_counters"]["data_bytes_received"], 0)

        # Traffic moves the counters.
        r = curl(self.port, self.url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(r.stdout), self.blob_hash)
        after = json.loads(self.status())
        moved = after["transport_counters"]
        self.assertGreater(moved["data_bytes_received"], 256 * 1024 - 1)
        self.assertGreater(moved["data_bytes_sent"], 0)
        self.assertGreater(moved["reconnect_attempts"], 0)
        self.assertLessEqual(moved["reconnect_success"] + moved["reconnect_failed"], moved["reconnect_attempts"])
        ok, why = jq_check(json.dumps(after), SHAPE, "--argjson", "names", json.dumps(COUNTERS))
        self.assertTrue(ok, why)

        # Switched off: a fetch fails at once; switched on: it works again.
        self.assertEqual(ctl("set-active", "false"), (0, "ok\n", ""))
        self.assertFalse(json.loads(self.status())["active"])
        started = time.monotonic()
        r = curl(self.port, self.url)
        self.assertNotEqual(r.returncode, 0)
        self.assertLess(time.monotonic() - started, 5, "refused at once, not after a time-out")
        self.assertEqual(ctl("set-active", "true"), (0, "ok\n", ""))
        r = curl(self.port, self.url)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(sha256(r.stdout), self.blob_hash)

        # Mode switching.
        self.assertEqual(ctl("set-mode", "proxy"), (0, "ok\n", ""))
        self.assertEqual(ctl("set-mode", "tun"), (0, "err: runtime mode switching not supported; restart with "
                                                     "[tun].enabled = true to activate TUN mode\n", ""))

        # Quit: ok, then the process ends with status 0 within a second.
        self.assertEqual(ctl("quit"), (0, "ok\n", ""))
        self.assertEqual(self.client.proc.wait(timeout=1.0), 0, self.client.stderr_lines())

        # Nobody answers any more: one line on standard error, status 1.
        rc, out, err = ctl("ping")
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("velt-ctl: " + DEFAULT_SOCKET + ": "), err)


    def test_second_client_leaves_the_socket_alone(self):
        self.wait_for_socket()
        before = os.lstat(DEFAULT_SOCKET).st_ino
        config = os.path.join(self.dir, "second.toml")
        with open(config, "w") as f:
            f.write(f'mixed_listen = "127.0.0.1:0"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:9"\n'
                    f'sni = "localhost"\nuuid = "{UUID}"\n')
        second, _, _ = start_client(CLIENT, config, {"VELT_CONTROL_SOCKET": ""})
        try:
            refused = second.wait_err(lambda l: l.startswith("control pipe: failed to create server instance: "), 30)
            self.assertTrue(refused, second.stderr_lines())
            self.assertIn("control pipe: failed to create server instance: Address already in use (os error 98)",
                          second.stderr_lines())
            self.assertEqual(os.lstat(DEFAULT_SOCKET).st_ino, before, "the socket file was replaced")
        finally:
            second.stop()
        self.assertEqual(os.lstat(DEFAULT_SOCKET).st_ino, before, "the second client removed the socket")
        # The first client still answers, and it is the one that answers:
        # switched off through the socket, its own port refuses fetches.
        self.assertEqual(ctl("ping"), (0, "pong\n", ""))
        self.assertEqual(ctl("set-active", "false"), (0, "ok\n", ""))
        self.assertFalse(json.loads(self.status())["active"])
        self.assertNotEqual(curl(self.port, self.url).returncode, 0)


class ControlOtherUser(unittest.TestCase):
    """A client of another user cannot use the endpoint."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="velt-control-user-")
        os.chmod(self.dir, 0o755)  # others may reach the socket file, its own mode decides
        self.socket = os.path.join(self.dir, "control.sock")
        # The checkout may sit in a directory other users cannot enter: they
        # run a copy of the control client from here.
        self.program = os.path.join(self.dir, "velt-ctl")
        shutil.copyfile(VELT_CTL, self.program)
        os.chmod(self.program, 0o755)
        config = os.path.join(self.dir, "client.toml")
        with open(config, "w") as f:
            f.write(f'mixed_listen = "127.0.0.1:0"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:9"\n'
                    f'sni = "localhost"\nuuid = "{UUID}"\n')
        self.client, _, _ = start_client(CLIENT, config, {"VELT_CONTROL_SOCKET": self.socket})

    def tearDown(self):
        self.client.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_other_user_is_refused(self):
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not os.path.exists(self.socket):
            time.sleep(0.05)
        st = os.lstat(self.socket)
        self.assertEqual(stat.S_IMODE(st.st_mode), 0o600)
        self.assertEqual(st.st_uid, os.geteuid())
        rc, out, err = ctl("ping", endpoint=self.socket, user="nobody", program=self.program)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, f"velt-ctl: {self.socket}: Permission denied\n")
        self.assertEqual(ctl("ping", endpoint=self.socket), (0, "pong\n", ""))
        # Quit by hand, to time it from the reply: the process ends with
        # status 0 about 150 ms later.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.socket)
            s.sendall(struct.pack("<I", 15) + b'{"kind":"quit"}')
            reply = b""
            while len(reply) < 17:
                chunk = s.recv(17 - len(reply))
                if not chunk:
                    break
                reply += chunk
            replied = time.monotonic()
        self.assertEqual(reply, b'\x0d\x00\x00\x00{"kind":"ok"}')
        self.assertEqual(self.client.proc.wait(timeout=10), 0)
        elapsed = time.monotonic() - replied
        self.assertGreater(elapsed, 0.1)
        self.assertLess(elapsed, 1.0)


class ControlFallbackDirectory(unittest.TestCase):
    """Run as another user without a runtime directory, in a private /tmp:
    a /tmp/velt-client-UID that is not the user's own with mode 0700 is
    refused with one line, and the socket goes into a fresh directory that
    velt-ctl finds on its own."""

    USER = "nobody"

    def setUp(self):
        self.uid = pwd.getpwnam(self.USER).pw_uid
        self.dir = tempfile.mkdtemp(prefix="velt-control-fallback-")
        os.chmod(self.dir, 0o755)
        # The checkout may sit where the other user cannot enter: copies,
        # of what was read before the private /tmp hid a checkout under /tmp.
        self.program = os.path.join(self.dir, "velt-ctl")
        self.client_copy = os.path.join(self.dir, "velt-client")
        for source, copy in ((VELT_CTL, self.program), (CLIENT, self.client_copy)):
            with open(copy, "wb") as f:
                f.write(PROGRAMS_READ_BEFORE_MOUNT[source])
        for path in (self.program, self.client_copy):
            os.chmod(path, 0o755)
        self.config = os.path.join(self.dir, "client.toml")
        with open(self.config, "w") as f:
            f.write(f'mixed_listen = "127.0.0.1:0"\n\n[[upstreams]]\nid = "up"\nserver = "127.0.0.1:9"\n'
                    f'sni = "localhost"\nuuid = "{UUID}"\n')
        os.chmod(self.config, 0o644)
        self.nominal = f"/tmp/velt-client-{self.uid}"

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)
        for path in [self.nominal] + glob.glob(self.nominal + ".*"):
            shutil.rmtree(path, ignore_errors=True)

    def test_a_directory_not_private_to_the_user_is_not_used(self):
        cases = [
            ("made first by another user", 0, 0o700),
            ("the user's own but open to others", self.uid, 0o755),
        ]
        for what, owner, mode in cases:
            with self.subTest(what):
                for path in [self.nominal] + glob.glob(self.nominal + ".*"):
                    shutil.rmtree(path, ignore_errors=True)
                os.mkdir(self.nominal)
                os.chown(self.nominal, owner, owner)
                os.chmod(self.nominal, mode)
                env = {"VELT_CONTROL_SOCKET": "", "XDG_RUNTIME_DIR": ""}
                client, _, _ = start_client(
                    self.client_copy, self.config, env,
                    prefix=["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups"])
                try:
                    warned = client.wait_err(lambda l: l.startswith("warn: control socket directory "), 30)
                    self.assertTrue(warned, client.stderr_lines())
                    line = [l for l in client.stderr_lines() if l.startswith("warn: control socket directory ")][0]
                    prefix = (f"warn: control socket directory {self.nominal} is not private to this user "
                              f"(owner uid {owner}, mode {mode:o}); using {self.nominal}.")
                    self.assertTrue(line.startswith(prefix), line)
                    fresh = line.rsplit(" ", 1)[1]
                    st = os.lstat(fresh)
                    self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (self.uid, 0o700))
                    socket_path = os.path.join(fresh, "control.sock")
                    deadline = time.monotonic() + 30
                    while time.monotonic() < deadline and not os.path.exists(socket_path):
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(socket_path), client.stderr_lines())
                    self.assertEqual(os.listdir(self.nominal), [], "nothing is put in the refused directory")
                    self.assertEqual(ctl("ping", user=self.USER, program=self.program), (0, "pong\n", ""))
                    self.assertEqual(ctl("quit", user=self.USER, program=self.program), (0, "ok\n", ""))
                    self.assertEqual(client.proc.wait(timeout=10), 0, client.stderr_lines())
                finally:
                    client.stop()


def run_suite(case):
    suite = unittest.TestLoader().loadTestsFromTestCase(case)
    return 0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1


if __name__ == "__main__":
    if INSIDE:
        sys.exit(run_suite(ControlInNamespace))
    if PRIVATE_TMP:
        for path in (VELT_CTL, CLIENT):
            with open(path, "rb") as f:
                PROGRAMS_READ_BEFORE_MOUNT[path] = f.read()
        # Mounts made here stay in this namespace.
        subprocess.run(["mount", "--make-rprivate", "/"], check=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "tmpfs", "/tmp"], check=True)
        sys.exit(run_suite(ControlFallbackDirectory))
    results = []
    probe = subprocess.run(["unshare", "-rnm", "true"], capture_output=True)
    if probe.returncode == 0:
        results.append(subprocess.run(["unshare", "-rnm", sys.executable, os.path.abspath(__file__), CLIENT,
                                       SOURCE_DIR, UPSTREAM, "--inside"], timeout=240).returncode)
    else:
        print(f"skipped in a namespace: {probe.stderr.decode().strip()}")
    if os.geteuid() == 0 and shutil.which("runuser"):
        results.append(run_suite(ControlOtherUser))
    else:
        print("skipped: acting as another user needs root")
    if os.geteuid() == 0 and shutil.which("setpriv") and subprocess.run(["unshare", "-m", "true"]).returncode == 0:
        results.append(subprocess.run(["unshare", "-m", sys.executable, os.path.abspath(__file__), CLIENT,
                                       SOURCE_DIR, UPSTREAM, "--private-tmp"], timeout=240).returncode)
    else:
        print("skipped: the fallback directory case needs root and a mount namespace")
    if not results:
        sys.exit(SKIPPED)
    sys.exit(max(results))
