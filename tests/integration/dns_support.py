"""Pieces shared by the split-DNS black-box test and its benchmark: a fresh
network namespace holding only loopback, loopback ports free for both UDP and
TCP, and dnsmasq as a local DNS server that is known to answer."""
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

SKIPPED = 77  # the exit status CTest reads as "skipped"


def namespace_command():
    """The unshare call that gives a script a network namespace of its own: a
    plain one as root (nothing else changes), else one inside a new user
    namespace; None when neither can be made here."""
    candidates = ([["unshare", "-n"]] if os.geteuid() == 0 else []) + [["unshare", "-rn"]]
    for command in candidates:
        if subprocess.run([*command, "true"], capture_output=True).returncode == 0:
            return command
    return None


def run_isolated(script, argv, timeout=280):
    """Runs `script --inside ARGS` in a fresh network namespace; its exit
    status, or SKIPPED when no namespace can be made."""
    command = namespace_command()
    if command is None:
        print("skipped: no network namespace can be made here")
        return SKIPPED
    return subprocess.run([*command, sys.executable, os.path.abspath(script), "--inside", *argv[1:]],
                          timeout=timeout).returncode


def enter_loopback_only():
    """Brings `lo` up after checking that the namespace holds no other
    interface: no route leads anywhere but this machine's own loopback."""
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        raise RuntimeError(f"not in a fresh network namespace: interfaces {names}")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def free_port():
    """A loopback port free for both UDP and TCP just now (DNS servers bind
    both)."""
    for _ in range(50):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            udp.bind(("127.0.0.1", 0))
            port = udp.getsockname()[1]
            try:
                tcp.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
        finally:
            udp.close()
            tcp.close()
    raise RuntimeError("no loopback port free for both UDP and TCP")


# A query for "ready.test" A with ID 0x5a5a and recursion desired.
_PROBE = struct.pack(">HHHHHH", 0x5A5A, 0x0100, 1, 0, 0, 0) + b"\x05ready\x04test\x00" + struct.pack(">HH", 1, 1)


def answers(port, timeout):
    """True once the server on 127.0.0.1:`port` answers a DNS query (any
    rcode) within `timeout` seconds."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(_PROBE, ("127.0.0.1", port))
        return s.recvfrom(65535)[0][:2] == _PROBE[:2]
    except OSError:
        return False
    finally:
        s.close()


class Dnsmasq:
    """dnsmasq on 127.0.0.1 with its own names only (no upstream servers).

    It keeps its group (`--group=`): inside a user namespace the kernel
    refuses setgroups(), and a dnsmasq that tries to drop its groups dies
    right after binding its port, so a check of the port alone could take a
    dying server for a live one. It is ready once it answers a query; a start
    that fails (say the port was taken in between) is tried again on another
    port, a bounded number of times."""

    ATTEMPTS = 5

    def __init__(self, *options):
        failures = []
        for _ in range(self.ATTEMPTS):
            self.port = free_port()
            self.log = tempfile.TemporaryFile()
            self.proc = subprocess.Popen(
                ["dnsmasq", "--keep-in-foreground", "--no-resolv", "--no-hosts", "--listen-address=127.0.0.1",
                 "--bind-interfaces", f"--port={self.port}", "--user=root", "--group=", "--pid-file=",
                 "--conf-file=/dev/null", "--log-facility=/dev/null", *options],
                stdout=subprocess.DEVNULL, stderr=self.log)
            deadline = time.monotonic() + 10
            while self.proc.poll() is None and time.monotonic() < deadline:
                if answers(self.port, 0.2):
                    return
            self._end()
            self.log.seek(0)
            failures.append(f"port {self.port}, exit {self.proc.returncode}: {self.log.read()!r}")
            self.log.close()
        raise RuntimeError("dnsmasq did not start: " + "; ".join(failures))

    def _end(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)

    def stop(self):
        self._end()
        self.log.close()
