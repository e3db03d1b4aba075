"""Shared helpers of the black-box tests: run the client with a time limit,
the lines it prints at start-up, and a test case with a directory of its
own."""
import os
import shutil
import subprocess
import tempfile
import unittest

BUILD_LINE = "velt-client build_id=2026-07-22-duplex-record-io-v40\n"


def config_summary(tun_enabled, default_upstream):
    """The configuration summary line of a client whose settings are the
    shipped defaults but for VPN mode and the default upstream."""
    return (
        "velt-client config: native_udp_enabled=false, canonical_session_enabled=false, "
        "native_udp_game_realtime_enabled=false, game_realtime_udp_over_tunnel=false, "
        "game_services_direct_by_default=true, turboplay_requires_explicit_opt_in=true, "
        "game_policy_version=turboplay_reliable_udp_proxy_v22, native_udp_max_payload=1200, "
        "native_udp_oversized_policy=log, game_p2p_fallback_policy=balanced, game_p2p_no_reply_packets=3, "
        "game_p2p_no_reply_timeout_ms=2500, game_p2p_suppress_ttl_secs=60, block_udp_443_quic=false, "
        f"gpu_offload_experimental=false, tun_enabled={str(tun_enabled).lower()}, default_upstream={default_upstream}")


def run(binary, args, cwd=None, env_extra=None, prefix=()):
    env = dict(os.environ)
    # Leak checking cannot run under a tracer; it is done by the unit tests.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
    if env_extra:
        env.update(env_extra)
    proc = subprocess.run(list(prefix) + [binary] + list(args), cwd=cwd, env=env,
                          capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class TempDirTest(unittest.TestCase):
    """A test case whose tests each get a fresh directory, `self.dir`,
    removed afterwards; `write` puts a file in it."""
    dir_prefix = "velt-test-"

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix=self.dir_prefix)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write(self, name, data):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return path
