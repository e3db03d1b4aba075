"""What the VPN-mode benchmarks share: the namespaces of
tests/integration/vpn_topology.sh with the test servers in the "internet"
namespace, the test upstream, and the client in VPN mode with its adapter
and routes, set up and torn down around a benchmark's measurement.
"""
import contextlib
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
INTEGRATION = os.path.join(ROOT, "tests", "integration")
sys.path.insert(0, INTEGRATION)
from inbound_support import UUID  # noqa: E402
from vpn_config import ROUTES_LINE, TUNNEL_RULE, UPSTREAM_ADDR, UPSTREAM_DIRECT, WEB, client_config  # noqa: E402

TOPOLOGY = os.path.join(INTEGRATION, "vpn_topology.sh")
SERVERS = os.path.join(INTEGRATION, "vpn_servers.py")
NAME = "site.tunnel.test"
ECHO_PORT = 7

# Names under tunnel.test go through the tunnel, everything else goes out
# directly.
CONFIG = client_config(rules=[TUNNEL_RULE], dns=UPSTREAM_DIRECT)


def ns(name, argv, **kw):
    return subprocess.Popen(["ip", "netns", "exec", name, *argv], **kw)


def wait_line(proc, predicate, limit):
    end = time.monotonic() + limit
    lines = []
    while time.monotonic() < end:
        line = proc.stdout.readline()
        if not line:
            break
        lines.append(line.rstrip("\n"))
        if predicate(lines[-1]):
            return lines
    raise RuntimeError(f"no expected line within {limit} s: {lines[-5:]}")


def drain(stream, into=None):
    """Reads `stream` to its end on a thread of its own (appending the lines
    to `into` where given), so that its program never blocks on a full pipe."""
    def run():
        for line in stream:
            if into is not None:
                into.append(line.rstrip("\n"))
    threading.Thread(target=run, daemon=True).start()


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def vpn_unavailable(name):
    """True, said on standard error, where benchmark `name` cannot run here
    (it needs root and /dev/net/tun)."""
    if os.geteuid() != 0 or not os.path.exists("/dev/net/tun"):
        print(f"{name}: needs root and /dev/net/tun", file=sys.stderr)
        return True
    return False


class VpnSetup:
    """The namespaces of one run and the programs in them. `procs` are
    stopped last started first; the client with SIGINT, so that it removes
    its routes."""

    def __init__(self, tag, workdir):
        self.prefix = f"{tag}{os.getpid() % 100000}"
        self.client_ns, self.net_ns, self.up_ns = f"{self.prefix}-client", f"{self.prefix}-net", f"{self.prefix}-up"
        self.dir = workdir
        self.procs = []
        self.client = None
        self.client_errors = []  # the client's standard error, line by line

    def start(self, namespace, argv, **kw):
        """A program in `namespace`, stopped with the others at the end."""
        proc = ns(namespace, argv, **kw)
        self.procs.append(proc)
        return proc

    def start_ready(self, namespace, argv, ready, limit=30, **kw):
        """A program that prints a line for which `ready` holds once it is
        ready; the rest of its output is read and dropped."""
        proc = self.start(namespace, argv, stdout=subprocess.PIPE, text=True, **kw)
        wait_line(proc, ready, limit)
        drain(proc.stdout)
        return proc

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGINT if p is self.client else signal.SIGTERM)
                try:
                    p.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait(timeout=30)
        subprocess.run(["sh", TOPOLOGY, "down", self.prefix], timeout=120)
        subprocess.run(["rm", "-rf", self.dir])


@contextlib.contextmanager
def vpn_client(tag, build, run_seconds=600, hosts=None, net_programs=(), config=CONFIG):
    """The topology with prefix `tag` and the process id; in its "internet"
    namespace the test servers and each of `net_programs` (Python source
    that prints "ready" once listening); the test upstream of `build`,
    resolving each name of `hosts` (name -> address; NAME -> WEB when None)
    to its address; and the client of `build` in VPN mode with `config`, its
    routes applied. Yields the VpnSetup; everything is stopped and removed
    when the block ends."""
    hosts = {NAME: WEB} if hosts is None else hosts
    setup = VpnSetup(tag, tempfile.mkdtemp(prefix=f"velt-{tag}-"))
    subprocess.run(["sh", TOPOLOGY, "up", setup.prefix], check=True, timeout=120)
    try:
        # The servers take their input's end as the sign to stop.
        setup.start_ready(setup.net_ns, [sys.executable, SERVERS, "--run-seconds", str(run_seconds)],
                          lambda l: l == "ready", stdin=subprocess.PIPE)
        for program in net_programs:
            setup.start_ready(setup.net_ns, [sys.executable, "-c", program], lambda l: l == "ready")
        host_args = [arg for name, address in hosts.items() for arg in ("--host", f"{name}={address}")]
        setup.start_ready(setup.up_ns, [os.path.join(build, "tests", "peer", "velt-test-upstream"), "--listen",
                                        f"{UPSTREAM_ADDR}:8443", "--documentation-nets", *host_args, "--uuid", UUID,
                                        "--run-seconds", str(run_seconds), "--cert-dir",
                                        os.path.join(setup.dir, "certs")],
                          lambda l: l.startswith("velt-test-upstream listening"), 60, stderr=subprocess.DEVNULL)
        path = os.path.join(setup.dir, "client.toml")
        with open(path, "w") as f:
            f.write(config)
        env = dict(os.environ, VELT_CONTROL_SOCKET=os.path.join(setup.dir, "control.sock"))
        client = setup.start(setup.client_ns, [os.path.join(build, "src", "velt-client"), "--config", path],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        setup.client = client
        drain(client.stderr, setup.client_errors)
        wait_line(client, lambda l: l == ROUTES_LINE, 60)
        drain(client.stdout)
        yield setup
    finally:
        setup.stop()
