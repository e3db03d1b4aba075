#!/usr/bin/env python3
"""The camouflaged client handshake against `openssl s_server -tls1_3`.

Every ClientHello profile with each of the three suites, against ECDSA and
RSA server certificates, with the certificate check on (trusting the test
authority): the probe must succeed, its exporter must equal s_server's
-keymatexport value, and every traffic secret must equal s_server's key log.
Then the refusals: a server that only offers P-256 (an RFC-form
HelloRetryRequest), an Ed25519 certificate (no offered signature scheme),
a wrong host name, an unknown authority and the built-in roots.

Each server listens on a free loopback port for one connection and ends
after it.

Usage: shade_tls_openssl_test.py --probe PATH
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

SUITES = {
    0x1301: "TLS_AES_128_GCM_SHA256",
    0x1302: "TLS_AES_256_GCM_SHA384",
    0x1303: "TLS_CHACHA20_POLY1305_SHA256",
}
PROFILES = range(5)
SNI = "test.local"
EXPORT_LABEL = "EXPERIMENTAL-velt-probe"


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60, **kw)


def make_authority(d, name, key_args):
    key, pem, der = (os.path.join(d, f"{name}.{e}") for e in ("key", "pem", "der"))
    run(["openssl", "genpkey", *key_args, "-out", key])
    run(["openssl", "req", "-x509", "-new", "-key", key, "-subj", f"/CN={name}", "-days", "2",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
         "-out", pem])
    run(["openssl", "x509", "-in", pem, "-outform", "DER", "-out", der])
    return key, pem, der


def make_leaf(d, name, ca_key, ca_pem, key_args, dns):
    key, csr, pem, ext = (os.path.join(d, f"{name}.{e}") for e in ("key", "csr", "pem", "ext"))
    run(["openssl", "genpkey", *key_args, "-out", key])
    run(["openssl", "req", "-new", "-key", key, "-subj", f"/CN={dns}", "-out", csr])
    with open(ext, "w") as f:
        f.write(f"subjectAltName=DNS:{dns}\nextendedKeyUsage=serverAuth\n"
                "basicConstraints=critical,CA:FALSE\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
         "-days", "1", "-extfile", ext, "-out", pem])
    return key, pem


EC = ["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"]
RSA = ["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"]
ED25519 = ["-algorithm", "ED25519"]


class Server:
    """One `openssl s_server` accepting one connection on a free loopback port."""

    def __init__(self, workdir, cert, key, extra=()):
        self.keylog = os.path.join(workdir, f"server-{time.monotonic_ns()}.keylog")
        cmd = ["openssl", "s_server", "-accept", "127.0.0.1:0", "-tls1_3", "-naccept", "1",
               "-cert", cert, "-key", key, "-keylogfile", self.keylog,
               "-keymatexport", EXPORT_LABEL, "-keymatexportlen", "32", *extra]
        # stdin stays open: s_server stops when its standard input ends.
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True)
        self.port = None
        self.lines = []
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            self.lines.append(line)
            m = re.match(r"ACCEPT 127\.0\.0\.1:(\d+)", line)
            if m:
                self.port = int(m.group(1))
                break
        if self.port is None:
            self.proc.kill()
            self.stop()
            raise RuntimeError("s_server did not start: " + "".join(self.lines))

    def stop(self):
        """Waits for the server to end by itself and returns all it printed.

        With -naccept 1 it ends once its one connection is over. The client
        may be gone before the server has read its Finished: stopping the
        server then would cut off the keying material it has yet to print,
        so it is only stopped when it has not ended within the safety net.
        """
        # Its standard input stays open until then: at its end the server
        # would drop a connection whose handshake it has not finished.
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.lines.append(self.proc.stdout.read())
        self.proc.stdout.close()
        self.proc.stdin.close()
        return "".join(self.lines)


def probe(tool, port, profile, verify_args, workdir):
    keylog = os.path.join(workdir, f"client-{time.monotonic_ns()}.keylog")
    cmd = [tool, "--connect", f"127.0.0.1:{port}", "--sni", SNI, "--profile", str(profile),
           *verify_args, "--exporter-label", EXPORT_LABEL, "--keylog", keylog]
    p = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    return p, keylog


def keylog_lines(path):
    if not os.path.exists(path):
        return set()
    with open(path) as f:
        return {l.strip().lower() for l in f if l.strip() and not l.startswith("#")}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True)
    args = ap.parse_args()
    failures = []
    checked = 0

    def fail(msg):
        failures.append(msg)
        print("FAIL:", msg, file=sys.stderr)

    with tempfile.TemporaryDirectory() as d:
        ca_key, ca_pem, ca_der = make_authority(d, "velt-ca", EC)
        other_key, other_pem, other_der = make_authority(d, "other-ca", EC)
        leaves = {
            "ecdsa": make_leaf(d, "leaf-ec", ca_key, ca_pem, EC, SNI),
            "rsa": make_leaf(d, "leaf-rsa", ca_key, ca_pem, RSA, SNI),
        }
        ed_leaf = make_leaf(d, "leaf-ed", ca_key, ca_pem, ED25519, SNI)
        wrong_name = make_leaf(d, "leaf-wrong", ca_key, ca_pem, EC, "other.local")
        trusted = ["--trusted-der", ca_der]

        # The interop matrix.
        for cert_kind, (key, cert) in leaves.items():
            for suite, suite_name in SUITES.items():
                for profile in PROFILES:
                    where = f"{cert_kind} suite 0x{suite:04x} profile {profile}"
                    srv = Server(d, cert, key, ["-ciphersuites", suite_name])
                    p, client_keylog = probe(args.probe, srv.port, profile, trusted, d)
                    log = srv.stop()
                    checked += 1
                    if p.returncode != 0:
                        fail(f"{where}: probe failed: {p.stderr.strip()}")
                        continue
                    out = dict(l.split(": ", 1) for l in p.stdout.splitlines() if ": " in l)
                    if out.get("suite") != f"0x{suite:04x}":
                        fail(f"{where}: suite {out.get('suite')}")
                    m = re.search(r"Keying material: ([0-9A-Fa-f]+)", log)
                    if not m or m.group(1).lower() != out.get("exporter", "").lower():
                        fail(f"{where}: exporter {out.get('exporter')} != server "
                             f"{m.group(1) if m else None}")
                    server_secrets = keylog_lines(srv.keylog)
                    client_secrets = keylog_lines(client_keylog)
                    if len(client_secrets) != 5 or client_secrets != server_secrets:
                        fail(f"{where}: key logs differ:\n  client {sorted(client_secrets)}\n"
                             f"  server {sorted(server_secrets)}")

        # Refusals: (name, server cert/key, server extra args, probe verify args, expected text).
        ec_key, ec_cert = leaves["ecdsa"]
        refusals = [
            ("P-256 only", ec_cert, ec_key, ["-groups", "P-256"], ["--no-verify"],
             lambda t: t == "ServerHello parse: HelloRetryRequest key_share must be 4 bytes"),
            ("Ed25519 certificate", ed_leaf[1], ed_leaf[0], [], ["--no-verify"],
             lambda t: t == "TLS alert 2/40"),
            ("wrong host name", wrong_name[1], wrong_name[0], [], trusted,
             lambda t: t.startswith("certificate verification failed: ")),
            ("unknown authority", ec_cert, ec_key, [], ["--trusted-der", other_der],
             lambda t: t.startswith("certificate verification failed: ")),
            ("built-in roots", ec_cert, ec_key, [], ["--verify-system"],
             lambda t: t.startswith("certificate verification failed: ")),
        ]
        for name, cert, key, extra, verify, expect in refusals:
            srv = Server(d, cert, key, extra)
            p, _ = probe(args.probe, srv.port, 4, verify, d)
            srv.stop()
            checked += 1
            text = p.stderr.strip()
            if p.returncode != 1 or not expect(text):
                fail(f"{name}: exit {p.returncode}, text {text!r}")
            else:
                print(f"{name}: {text}")

    print(f"{checked} handshakes checked, {len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
