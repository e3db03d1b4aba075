"""Shared helpers of the black-box tests: run the client with a time limit."""
import os
import subprocess

BUILD_LINE = "velt-client build_id=2026-07-22-duplex-record-io-v40\n"


def run(binary, args, cwd=None, env_extra=None, prefix=()):
    env = dict(os.environ)
    # Leak checking cannot run under a tracer; it is done by the unit tests.
    env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1"
    if env_extra:
        env.update(env_extra)
    proc = subprocess.run(list(prefix) + [binary] + list(args), cwd=cwd, env=env,
                          capture_output=True, timeout=60)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")
