#!/usr/bin/env python3
"""The camouflaged client handshake against the test upstream server.

Reality mode: the server hides the signal in its ServerHello session_id; the
probe completes with the server's static public key and fails with
"REALITY signal HMAC verification failed" with any other key. Standard mode:
the probe verifies the server's chain (and CertificateVerify) against the
server's own test authority.

Usage: shade_tls_upstream_test.py --probe PATH --upstream PATH
"""

import argparse
import os
import subprocess
import sys
import tempfile

PRIVATE_KEY = "11" * 32
OTHER_PUBLIC = "22" * 32
UUID = "7d3f1a2b-0c4e-4f6a-9b8c-112233445566"


def start(binary, args):
    p = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--run-seconds", "60", "--uuid", UUID, *args],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if "listening on 127.0.0.1:" not in line:
        p.kill()
        raise SystemExit(f"no listening line: {line!r} {p.stderr.read()!r}")
    port = int(line.split("127.0.0.1:")[1].split()[0])
    return p, port


def stop(p):
    p.terminate()
    try:
        p.wait(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def probe(tool, port, *args):
    return subprocess.run([tool, "--connect", f"127.0.0.1:{port}", "--sni", "test.local", *args],
                          capture_output=True, text=True, timeout=60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    ap.add_argument("--upstream", required=True)
    args = ap.parse_args()
    failures = []

    with tempfile.TemporaryDirectory() as d:
        p, port = start(args.upstream, ["--mode", "reality", "--reality-private-key", PRIVATE_KEY,
                                        "--cert-dir", os.path.join(d, "reality")])
        try:
            line = p.stdout.readline()
            if not line.startswith("reality public key "):
                raise SystemExit(f"no public key line: {line!r}")
            public = line.split()[-1]
            for profile in range(5):
                r = probe(args.probe, port, "--profile", str(profile), "--reality-key", public)
                if r.returncode != 0 or not r.stdout.startswith("suite: 0x130"):
                    failures.append(f"reality profile {profile}: {r.returncode} {r.stderr.strip()}")
            r = probe(args.probe, port, "--profile", "4", "--reality-key", OTHER_PUBLIC)
            if r.returncode != 1 or r.stderr.strip() != "REALITY signal HMAC verification failed":
                failures.append(f"reality with another key: {r.returncode} {r.stderr.strip()!r}")
        finally:
            stop(p)

        cert_dir = os.path.join(d, "standard")
        p, port = start(args.upstream, ["--mode", "standard", "--cert-dir", cert_dir])
        try:
            r = probe(args.probe, port, "--profile", "4", "--trusted-der", os.path.join(cert_dir, "ca.der"))
            if r.returncode != 0:
                failures.append(f"standard with the check: {r.returncode} {r.stderr.strip()}")
        finally:
            stop(p)

    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
