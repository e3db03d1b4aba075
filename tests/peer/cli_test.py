#!/usr/bin/env python3
"""Black-box test of the command-line form: it starts on a free loopback
port, writes its chain, and `openssl s_client -tls1_3` completes a verified
handshake with it; a TOML file sets the same options; a non-loopback listen
address is refused."""
import os
import subprocess
import sys
import tempfile

binary = sys.argv[1]


def start(args):
    p = subprocess.Popen([binary] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = p.stdout.readline()
    if "listening on 127.0.0.1:" not in line:
        p.kill()
        raise SystemExit("no listening line: %r %r" % (line, p.stderr.read()))
    port = int(line.split("127.0.0.1:")[1].split()[0])
    assert line.split()[-1] == "udp=%d" % port, line
    return p, port


def s_client(port, ca, name="test.local"):
    r = subprocess.run(["openssl", "s_client", "-tls1_3", "-brief", "-connect", "127.0.0.1:%d" % port,
                        "-servername", name, "-verify_hostname", name,
                        "-CAfile", ca, "-verify_return_error"],
                       stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=20)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "Protocol version: TLSv1.3" in out, out
    assert "Verification: OK" in out, out


with tempfile.TemporaryDirectory() as d:
    p, port = start(["--listen", "127.0.0.1:0", "--cert-dir", d, "--run-seconds", "30",
                     "--uuid", "7d3f1a2b-0c4e-4f6a-9b8c-112233445566"])
    try:
        s_client(port, os.path.join(d, "ca.pem"))
    finally:
        p.terminate()
        p.wait(timeout=10)
    assert p.returncode == 0, p.returncode

    conf = os.path.join(d, "peer.toml")
    with open(conf, "w") as f:
        f.write('listen = "127.0.0.1:0"\nmode = "reality"\nrun_seconds = 30\n'
                'reality_private_key = "%s"\nuuids = ["7d3f1a2b0c4e4f6a9b8c112233445566"]\n'
                'cert_dir = "%s"\n' % ("11" * 32, os.path.join(d, "r")))
    p, port = start(["--config", conf])
    try:
        line = p.stdout.readline()
        assert line.startswith("reality public key "), line
        assert len(line.split()[-1]) == 64, line
    finally:
        p.terminate()
        p.wait(timeout=10)

# The demo configuration parses; its leaf is issued for the shipped client
# configuration's server name (the port is overridden to a free one here).
with tempfile.TemporaryDirectory() as d:
    demo = os.path.join(os.path.dirname(os.path.abspath(__file__)), "demo.toml")
    p, port = start(["--config", demo, "--listen", "127.0.0.1:0", "--cert-dir", d, "--run-seconds", "30"])
    try:
        s_client(port, os.path.join(d, "ca.pem"), "www.example.com")
    finally:
        p.terminate()
        p.wait(timeout=10)

r = subprocess.run([binary, "--listen", "0.0.0.0:0"], capture_output=True, text=True, timeout=10)
assert r.returncode == 2 and "loopback only" in r.stderr, (r.returncode, r.stderr)
print("ok")
