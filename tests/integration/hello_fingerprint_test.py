#!/usr/bin/env python3
"""Checks each ClientHello profile against tshark.

For every profile, velt-hello-dump's record is sent to a loopback listener
while dumpcap captures the loopback interface; tshark then dissects the
capture. tshark's JA3 text must equal ours, and tshark must report no
malformed field except the application_settings body of profiles 0 and 3,
whose "h2" carries no per-name length byte on purpose.

When the loopback interface cannot be captured (no privilege), the record is
wrapped into a pcap with text2pcap instead, and the same checks run.

Usage: hello_fingerprint_test.py --hello-dump PATH
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PROFILES = range(5)
# Profiles whose application_settings body tshark flags (as intended).
ALPS_MALFORMED = {0, 3}
SNI = "test.local"


def hello_dump(tool, profile):
    out = subprocess.run([tool, "--profile", str(profile), "--sni", SNI],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    lines = out.splitlines()
    assert len(lines) == 3, lines
    assert lines[1].startswith("ja3: ") and lines[2].startswith("ja4: "), lines
    return bytes.fromhex(lines[0]), lines[1][5:], lines[2][5:]


def capture_loopback(record, workdir):
    """Sends `record` to a fresh loopback listener under dumpcap; returns (pcap, port) or None."""
    if shutil.which("dumpcap") is None:
        return None
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(10)
    port = listener.getsockname()[1]
    pcap = os.path.join(workdir, f"hello-{port}.pcapng")
    cap = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", f"tcp port {port}", "-w", pcap],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        # dumpcap writes the pcapng header once the interface is open.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if cap.poll() is not None:
                return None
            if os.path.exists(pcap) and os.path.getsize(pcap) > 0:
                break
            time.sleep(0.05)
        else:
            return None
        time.sleep(0.3)
        received = bytearray()

        def serve():
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(10)
                while len(received) < len(record):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    received.extend(chunk)

        server = threading.Thread(target=serve)
        server.start()
        with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
            c.sendall(record)
        server.join(15)
        assert bytes(received) == record, "listener did not receive the record"
        time.sleep(0.5)
    finally:
        if cap.poll() is None:
            cap.send_signal(signal.SIGTERM)
        try:
            cap.wait(10)
        except subprocess.TimeoutExpired:
            cap.kill()
            cap.wait()
        listener.close()
    return pcap, port


def text2pcap(record, workdir, profile):
    hexdump = "".join(f"{i:06x} " + " ".join(f"{b:02x}" for b in record[i:i + 16]) + "\n"
                      for i in range(0, len(record), 16))
    pcap = os.path.join(workdir, f"hello-{profile}.pcap")
    subprocess.run(["text2pcap", "-q", "-T", "40000,443", "-", pcap], input=hexdump, text=True,
                   check=True, timeout=30)
    return pcap, 443


def tshark(pcap, port, *args):
    cmd = ["tshark", "-r", pcap, "-d", f"tcp.port=={port},tls", *args]
    return subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60).stdout


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hello-dump", required=True)
    args = ap.parse_args()
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for profile in PROFILES:
            record, ja3, ja4 = hello_dump(args.hello_dump, profile)
            got = capture_loopback(record, work)
            how = "loopback capture"
            if got is None:
                got = text2pcap(record, work, profile)
                how = "text2pcap"
            pcap, port = got
            fields = tshark(pcap, port, "-Y", "tls.handshake.type == 1", "-T", "fields",
                            "-e", "tls.handshake.ja3_full", "-e", "tls.handshake.extensions_server_name")
            rows = [r for r in fields.splitlines() if r.strip()]
            if len(rows) != 1:
                failures.append(f"profile {profile}: expected one ClientHello in the {how}, got {rows}")
                continue
            tshark_ja3, sni = rows[0].split("\t")
            if tshark_ja3 != ja3:
                failures.append(f"profile {profile}: tshark ja3 {tshark_ja3!r} != ours {ja3!r}")
            if sni != SNI:
                failures.append(f"profile {profile}: tshark server name {sni!r}")
            verbose = tshark(pcap, port, "-V")
            malformed = [l.strip() for l in verbose.splitlines()
                         if "Malformed" in l and l.strip().startswith("[Expert Info")]
            if profile in ALPS_MALFORMED:
                ok = len(malformed) == 1 and "Vector length 104 is too large" in malformed[0]
            else:
                ok = not malformed
            if not ok:
                failures.append(f"profile {profile}: unexpected malformed report {malformed}")
            print(f"profile {profile} ({how}): ja3 ok={tshark_ja3 == ja3} ja4={ja4} "
                  f"malformed={len(malformed)}")
    for f in failures:
        print("FAIL:", f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
