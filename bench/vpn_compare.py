#!/usr/bin/env python3
"""VPN mode next to two user-space VPNs and the plain path, in the three
namespaces of tests/integration/vpn_topology.sh (client, "the internet",
upstream), with iperf3 through each:

  velt          velt-client in VPN mode (adapter velt0), the test upstream in
                the upstream namespace (each stream on a thread of its own:
                --spread-streams); every destination is proxied
  openvpn       OpenVPN over UDP with AES-128-GCM, user-space tun on both
                ends (no data-channel offload), a test PKI made at run time
  wireguard-go  user-space WireGuard on both ends, keys from `wg`
  veth          no tunnel: the kernel's path over the veth pairs (the limit)

The iperf3 server runs in the "internet" namespace, one address per system
(198.51.100.10 through the velt adapter, .11 through OpenVPN, .12 through
WireGuard, .13 straight over phys0), so all of them run side by side. The
tunnel servers in the upstream namespace forward into the internet
namespace, which routes the tunnels' addresses back to them.

Cases: download (iperf3 -R) and upload, 1 and 8 streams; rounds run the
cases and systems interleaved. Per run: Gbit/s, retransmits (the sender's),
the tunnel client's CPU seconds per GiB (user + system of the client
process: velt-client, openvpn, wireguard-go) and the packets dropped at the
client's device (transmit drops of velt0, the OpenVPN tun, wg0 or phys0).
Prints the medians, the ratios velt / peer and one JSON object. A run
that fails (iperf3 reports an error) is printed with the last lines of the
tunnel's programs, left out of the medians and listed under "failed_runs";
the exit status is then 1. A run the iperf3 server refuses as busy (it may
still be ending the last test) is tried again first.

With --interactive the rounds also run the interactive case: a 64-byte echo
every 20 ms (an echo server in the "internet" namespace, on every address)
while iperf3 moves eight bulk streams in one direction through the same
system; per system and direction the p50 and p99 of the round trips
(median over the rounds, with each round's p99), and the ratios to
wireguard-go and to the plain veth. With --only-interactive the throughput
cases are left out.

With --end-runs N it measures no throughput: each case runs N times per
system, each iperf3 bounded by --seconds plus --end-grace, and it counts the
runs that ended on their own (with their results, or with an error) and the
runs that hung and were killed at the bound; the exit status is 1 when any
did not end with its results. A run that hangs at its end (the control
connection waiting behind a data stream) shows here.

With --stall-runs N the rounds are replaced by a stall check: N downloads
of --stall-bytes (1 GiB) each through every chosen system, one after the
other; a run is intact when iperf3 finishes within --stall-timeout with
every byte received. Prints intact/N, the median and the longest time, and
the runs beyond twice the median.

Run through bench/vpn_compare.sh (builds the release tree, installs the
peers when missing). Needs root.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INTEGRATION = os.path.join(ROOT, "tests", "integration")
TOPOLOGY = os.path.join(INTEGRATION, "vpn_topology.sh")
sys.path.insert(0, INTEGRATION)
from inbound_support import UUID  # noqa: E402
from round_trips import paced_round_trips  # noqa: E402
from vpn_config import GATEWAY, PROXY, ROUTES_LINE, UPSTREAM_ADDR, UPSTREAM_DIRECT, client_config  # noqa: E402

GIB = float(1 << 30)
SYSTEMS = ["velt", "openvpn", "wireguard-go", "veth"]
TARGET = {"velt": "198.51.100.10", "openvpn": "198.51.100.11", "wireguard-go": "198.51.100.12",
          "veth": "198.51.100.13"}
DEVICE = {"velt": "velt0", "openvpn": "ovpn0", "wireguard-go": "wg0", "veth": "phys0"}
CASES = [("download", 1), ("upload", 1), ("download", 8), ("upload", 8)]
PLAIN_ENV = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
# Every program started, stopped in reverse order at the end.
STARTED = []


class Process:
    """A program in a namespace whose output lines are collected."""

    def __init__(self, ns, argv, cwd=None):
        self.proc = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=PLAIN_ENV, text=True,
                                     bufsize=1, cwd=cwd)
        STARTED.append(self)
        self.lines = []
        self._cv = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            with self._cv:
                self.lines.append(line.rstrip("\n"))
                self._cv.notify_all()
        with self._cv:
            self.lines.append(None)
            self._cv.notify_all()

    def wait_line(self, predicate, timeout=60):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                if any(l is not None and predicate(l) for l in self.lines):
                    return True
                left = deadline - time.monotonic()
                if left <= 0 or None in self.lines:
                    return False
                self._cv.wait(left)

    def cpu_seconds(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=20)


def sh(ns, *argv, check=True):
    out = subprocess.run(["ip", "netns", "exec", ns, *argv], capture_output=True, text=True, env=PLAIN_ENV)
    if check and out.returncode != 0:
        raise RuntimeError(f"{ns}: {' '.join(argv)}: {out.stderr.strip()}")
    return out


def tx_dropped(ns, device):
    out = sh(ns, "ip", "-s", "-j", "link", "show", "dev", device).stdout
    return int(json.loads(out)[0]["stats64"]["tx"]["dropped"])


# ------------------------------------------------------------------ systems

def start_velt(args, prefix, work):
    client_ns, up_ns = f"{prefix}-client", f"{prefix}-up"
    upstream = Process(up_ns, [args.upstream, "--listen", f"{UPSTREAM_ADDR}:8443", "--documentation-nets",
                               "--spread-streams", "--uuid", UUID, "--run-seconds", "86400", "--cert-dir", os.path.join(work, "certs")])
    if not upstream.wait_line(lambda l: l.startswith(f"velt-test-upstream listening on {UPSTREAM_ADDR}:8443")):
        raise RuntimeError(f"test upstream did not start: {upstream.lines}")
    config = os.path.join(work, "velt.toml")
    with open(config, "w") as f:
        f.write(client_config(PROXY, dns=UPSTREAM_DIRECT, tun=""))
    client = Process(client_ns, [args.client, "--config", config])
    if not client.wait_line(lambda l: l == ROUTES_LINE):
        raise RuntimeError(f"velt-client did not start: {client.lines}")
    return client, [upstream]


def make_pki(work):
    """A CA and two certificates (P-256) for the OpenVPN pair."""
    d = os.path.join(work, "pki")
    os.makedirs(d)

    def run(*argv):
        subprocess.run(["openssl", *argv], check=True, capture_output=True, cwd=d)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=bench-ca", "-days", "2")
    for name in ("server", "client"):
        run("req", "-new", *ec, "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", f"/CN={name}")
        run("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", f"{name}.crt", "-days", "2")
    return d


def start_openvpn(prefix, work):
    client_ns, up_ns = f"{prefix}-client", f"{prefix}-up"
    pki = make_pki(work)
    common = ["openvpn", "--dev", "ovpn0", "--dev-type", "tun", "--proto", "udp", "--disable-dco",
              "--data-ciphers", "AES-128-GCM", "--cipher", "AES-128-GCM", "--ca", f"{pki}/ca.crt", "--verb", "3"]
    server = Process(up_ns, [*common, "--lport", "1194", "--ifconfig", "10.8.0.1", "10.8.0.2", "--tls-server",
                             "--dh", "none", "--cert", f"{pki}/server.crt", "--key", f"{pki}/server.key"])
    client = Process(client_ns, [*common, "--remote", UPSTREAM_ADDR, "1194", "--nobind", "--ifconfig", "10.8.0.2",
                                 "10.8.0.1", "--tls-client", "--cert", f"{pki}/client.crt", "--key",
                                 f"{pki}/client.key", "--route", TARGET["openvpn"], "255.255.255.255"])
    for p, who in ((server, "server"), (client, "client")):
        if not p.wait_line(lambda l: "Initialization Sequence Completed" in l, timeout=60):
            raise RuntimeError(f"openvpn {who} did not start: {p.lines[-20:]}")
    return client, [server]


def start_wireguard(prefix, work):
    client_ns, up_ns = f"{prefix}-client", f"{prefix}-up"
    keys = {}
    for name in ("server", "client"):
        private = subprocess.run(["wg", "genkey"], check=True, capture_output=True, text=True).stdout.strip()
        public = subprocess.run(["wg", "pubkey"], input=private, check=True, capture_output=True,
                                text=True).stdout.strip()
        path = os.path.join(work, f"wg-{name}.key")
        with open(path, "w") as f:
            f.write(private + "\n")
        os.chmod(path, 0o600)
        keys[name] = (path, public)
    # The control sockets of wireguard-go live in one directory for every
    # namespace: the two interfaces need names of their own.
    procs = {}
    for name, ns, dev in (("server", up_ns, "wgs0"), ("client", client_ns, "wg0")):
        procs[name] = Process(ns, ["env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", dev])
        deadline = time.monotonic() + 30
        while sh(ns, "ip", "link", "show", dev, check=False).returncode != 0:
            if time.monotonic() > deadline or procs[name].proc.poll() is not None:
                raise RuntimeError(f"wireguard-go {name} did not start: {procs[name].lines}")
            time.sleep(0.1)
    sh(up_ns, "wg", "set", "wgs0", "private-key", keys["server"][0], "listen-port", "51820", "peer",
       keys["client"][1], "allowed-ips", "10.9.0.2/32")
    sh(up_ns, "ip", "addr", "add", "10.9.0.1/24", "dev", "wgs0")
    sh(up_ns, "ip", "link", "set", "wgs0", "up")
    sh(client_ns, "wg", "set", "wg0", "private-key", keys["client"][0], "peer", keys["server"][1], "endpoint",
       f"{UPSTREAM_ADDR}:51820", "allowed-ips", "0.0.0.0/0", "persistent-keepalive", "25")
    sh(client_ns, "ip", "addr", "add", "10.9.0.2/24", "dev", "wg0")
    sh(client_ns, "ip", "link", "set", "wg0", "up")
    sh(client_ns, "ip", "route", "add", f"{TARGET['wireguard-go']}/32", "dev", "wg0")
    return procs["client"], [procs["server"]]


def prepare_network(prefix):
    net_ns, up_ns, client_ns = f"{prefix}-net", f"{prefix}-up", f"{prefix}-client"
    for system in ("openvpn", "wireguard-go", "veth"):
        sh(net_ns, "ip", "addr", "add", f"{TARGET[system]}/32", "dev", "lo")
    # The tunnels' client addresses live behind the upstream namespace.
    for subnet in ("10.8.0.0/24", "10.9.0.0/24"):
        sh(net_ns, "ip", "route", "add", subnet, "via", UPSTREAM_ADDR)
    sh(up_ns, "sysctl", "-qw", "net.ipv4.ip_forward=1")
    sh(client_ns, "ip", "route", "add", f"{TARGET['veth']}/32", "via", GATEWAY, "dev", "phys0")


# ------------------------------------------------------------------ runs

# iperf3's server takes a test only after it has finished with the last one,
# which it may still be doing when the last client has exited (the client
# does not wait for the server's clean-up): a run refused as busy is tried
# again, up to this many times, a moment apart.
BUSY_RETRIES = 50
BUSY_PAUSE = 0.1


def iperf(client_ns, target, direction, streams, seconds):
    argv = ["iperf3", "-c", target, "-t", str(seconds), "-P", str(streams), "-J"]
    if direction == "download":
        argv.append("-R")
    for _ in range(BUSY_RETRIES):
        out = subprocess.run(["ip", "netns", "exec", client_ns, *argv], capture_output=True, text=True,
                             timeout=seconds + 60, env=PLAIN_ENV)
        data = json.loads(out.stdout) if out.stdout.strip() else {"error": out.stderr}
        if "server is busy" not in str(data.get("error", "")):
            break
        time.sleep(BUSY_PAUSE)
    if "error" in data:
        raise RuntimeError(f"iperf3 to {target}: {data['error']}")
    end = data["end"]
    received = end["sum_received"]
    return {"gbits": received["bits_per_second"] / 1e9, "bytes": received["bytes"],
            "retransmits": end["sum_sent"].get("retransmits")}


def iperf_ends(client_ns, target, direction, streams, seconds, grace):
    """One iperf3 run bounded by `seconds` + `grace`: ("ended", Gbit/s),
    ("error", what iperf3 said) or ("hung", None) when it was killed at the
    bound."""
    argv = ["iperf3", "-c", target, "-t", str(seconds), "-P", str(streams), "-J"]
    if direction == "download":
        argv.append("-R")
    try:
        out = subprocess.run(["ip", "netns", "exec", client_ns, *argv], capture_output=True, text=True,
                             timeout=seconds + grace, env=PLAIN_ENV)
    except subprocess.TimeoutExpired:
        return "hung", None
    try:
        data = json.loads(out.stdout)
    except ValueError:
        return "error", f"exit {out.returncode}: {out.stderr.strip()[-200:]}"
    if "error" in data or out.returncode != 0:
        return "error", f"exit {out.returncode}: {data.get('error')}"
    return "ended", data["end"]["sum_received"]["bits_per_second"] / 1e9


def start_iperf_server(prefix):
    server = Process(f"{prefix}-net", ["iperf3", "-s", "--forceflush"])
    if not server.wait_line(lambda l: "Server listening" in l, timeout=30):
        raise RuntimeError(f"iperf3 server did not start: {server.lines}")
    return server


def end_check(args, prefix, systems, server):
    """--end-runs: how many runs of each case end on their own."""
    counts = {s: {f"{d}{n}": {"ended": 0, "error": 0, "hung": 0} for d, n in CASES} for s in systems}
    for rnd in range(args.end_runs):
        for direction, streams in CASES:
            for system in systems:
                started = time.monotonic()
                outcome, detail = iperf_ends(f"{prefix}-client", TARGET[system], direction, streams, args.seconds,
                                             args.end_grace)
                counts[system][f"{direction}{streams}"][outcome] += 1
                shown = f"{detail:.2f} Gbit/s" if outcome == "ended" else (detail or "")
                print(f"run {rnd + 1} {system:13s} {direction:8s} x{streams}: {outcome} after "
                      f"{time.monotonic() - started:.1f} s {shown}", flush=True)
                if outcome == "hung":
                    # The server may still wait on the killed test: a new one.
                    server.stop()
                    server = start_iperf_server(prefix)
    print()
    print(f"runs of {args.seconds} s that ended on their own with their results, of {args.end_runs} "
          f"(bound {args.seconds + args.end_grace:.0f} s; error: ended with an error; hung: killed at the bound)")
    for system in systems:
        for key, c in counts[system].items():
            print(f"  {system:13s} {key:10s} {c['ended']:3d} of {args.end_runs}   error {c['error']}   "
                  f"hung {c['hung']}")
    print(json.dumps({"end_runs": args.end_runs, "seconds": args.seconds, "counts": counts}))
    return all(c["ended"] == args.end_runs for per in counts.values() for c in per.values())


def timed_download(client_ns, target, nbytes, timeout):
    """One download of `nbytes` through iperf3 -R: (intact, seconds, note)."""
    argv = ["iperf3", "-c", target, "-R", "-n", str(nbytes), "-J"]
    start = time.monotonic()
    try:
        out = subprocess.run(["ip", "netns", "exec", client_ns, *argv], capture_output=True, text=True,
                             timeout=timeout, env=PLAIN_ENV)
    except subprocess.TimeoutExpired:
        return False, time.monotonic() - start, f"not finished in {timeout} s"
    seconds = time.monotonic() - start
    try:
        data = json.loads(out.stdout)
    except ValueError:
        return False, seconds, f"iperf3: {out.stderr.strip()[:200]}"
    if "error" in data:
        return False, seconds, f"iperf3: {data['error']}"
    received = data["end"]["sum_received"]["bytes"]
    if received < nbytes:
        return False, seconds, f"{received} of {nbytes} bytes"
    return True, seconds, ""


def stall_check(prefix, systems, runs, nbytes, timeout):
    client_ns = f"{prefix}-client"
    summary = {}
    for system in systems:
        results = []
        for i in range(runs):
            intact, seconds, note = timed_download(client_ns, TARGET[system], nbytes, timeout)
            results.append({"intact": intact, "seconds": seconds, "note": note})
            print(f"stall {system:13s} run {i + 1:2d}: {'intact' if intact else 'BROKEN'} {seconds:7.2f} s {note}",
                  flush=True)
        times = [r["seconds"] for r in results if r["intact"]]
        med = statistics.median(times) if times else None
        slow = [i + 1 for i, r in enumerate(results) if r["intact"] and med and r["seconds"] > 2 * med]
        summary[system] = {"runs": runs, "bytes": nbytes, "intact": len(times), "median_s": med,
                           "max_s": max(times) if times else None, "beyond_2x_median": slow,
                           "seconds_per_run": [r["seconds"] for r in results],
                           "broken": {i + 1: r["note"] for i, r in enumerate(results) if not r["intact"]}}
    print()
    print(f"stall check: {runs} downloads of {nbytes} bytes each")
    for system, s in summary.items():
        ok = s["intact"] == runs and not s["beyond_2x_median"]
        print(f"{system:14s} intact {s['intact']}/{runs}  median {fmt(s['median_s'])} s  max {fmt(s['max_s'])} s  "
              f"beyond 2x median: {s['beyond_2x_median'] or 'none'}  {'PASS' if ok else 'FAIL'}")
    return summary


# ------------------------------------------------------------------ interactive under bulk
# A 64-byte echo every ECHO_PERIOD through a system while iperf3 moves eight
# bulk streams in one direction through the same system: how long an
# interactive flow's packets wait behind bulk ones. The echo server and the
# probe are this script run again inside the namespaces.

ECHO_PORT = 7070
ECHO_BYTES = 64
ECHO_PERIOD = 0.02
BULK_STREAMS = 8
# iperf3 runs this long before the echoes start (the bulk at full speed) and
# after they end.
BULK_LEAD = 2.0


class _Echo(socketserver.BaseRequestHandler):
    def handle(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


def echo_serve(port):
    socketserver.ThreadingTCPServer.allow_reuse_address = True
    socketserver.ThreadingTCPServer.daemon_threads = True
    with socketserver.ThreadingTCPServer(("0.0.0.0", port), _Echo) as server:
        print(f"echo listening on {port}", flush=True)
        server.serve_forever()


def echo_probe(target, port, seconds):
    """Prints the round trips (ms) of ECHO_BYTES echoes every ECHO_PERIOD for
    `seconds` as one JSON list; the first round trip is not counted."""
    s = socket.create_connection((target, port), timeout=30)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    rtts = paced_round_trips(s, bytes(range(ECHO_BYTES)), seconds, ECHO_PERIOD)
    s.close()
    print(json.dumps(rtts))


def interactive_case(prefix, system, direction, seconds):
    """(p50, p99) in ms of the echoes to `system`'s target under eight bulk
    streams in `direction`."""
    client_ns = f"{prefix}-client"
    argv = ["iperf3", "-c", TARGET[system], "-t", str(int(seconds + 2 * BULK_LEAD + 1)), "-P",
            str(BULK_STREAMS), "-J"]
    if direction == "download":
        argv.append("-R")
    bulk = None
    for _ in range(BUSY_RETRIES):
        bulk = subprocess.Popen(["ip", "netns", "exec", client_ns, *argv], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=PLAIN_ENV)
        try:
            out, err = bulk.communicate(timeout=BULK_LEAD)
        except subprocess.TimeoutExpired:
            break  # running
        if "server is busy" not in out + err:
            raise RuntimeError(f"iperf3 to {TARGET[system]}: {out[-300:]} {err[-300:]}")
        time.sleep(BUSY_PAUSE)
    try:
        probe = subprocess.run(["ip", "netns", "exec", client_ns, sys.executable, os.path.abspath(__file__),
                                "--echo-probe", f"{TARGET[system]}:{ECHO_PORT}:{seconds}"],
                               capture_output=True, text=True, timeout=seconds + 60, env=PLAIN_ENV)
        if probe.returncode != 0:
            raise RuntimeError(f"echo probe to {TARGET[system]}: {probe.stderr.strip()[-300:]}")
        rtts = sorted(json.loads(probe.stdout))
    finally:
        try:
            out, _ = bulk.communicate(timeout=seconds + 60)
        except subprocess.TimeoutExpired:
            bulk.kill()
            out, _ = bulk.communicate()
    data = json.loads(out) if out.strip() else {}
    if "error" in data or "end" not in data:
        raise RuntimeError(f"bulk iperf3 to {TARGET[system]}: {data.get('error', 'no result')}")
    gbits = data["end"]["sum_received"]["bits_per_second"] / 1e9
    return rtts[len(rtts) // 2], rtts[min(len(rtts) - 1, int(len(rtts) * 0.99))], gbits


def print_interactive(results, systems):
    """The interactive table: per system and direction the medians over the
    rounds of each round's p50 and p99, the ratios to wireguard-go and the
    plain veth; returns the medians."""
    out = {}
    for direction, per in results.items():
        m = {s: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v),
                 statistics.median(r[2] for r in v)) for s, v in per.items() if v}
        out[direction] = {s: {"p50_ms": a, "p99_ms": b, "bulk_gbits": g} for s, (a, b, g) in m.items()}
        print()
        print(f"interactive round trip under bulk {direction} ({ECHO_BYTES} B every {ECHO_PERIOD * 1000:.0f} ms "
              f"behind {BULK_STREAMS} iperf3 streams; ms, median of rounds)")
        print(f"{'system':14s} {'p50':>8s} {'p99':>8s} {'bulk Gbit/s':>12s} {'p99 rounds':>26s}")
        for s in systems:
            if s not in m:
                continue
            p50, p99, g = m[s]
            rounds = " ".join(f"{r[1]:.1f}" for r in per[s])
            print(f"{s:14s} {p50:8.2f} {p99:8.2f} {g:12.2f} {rounds:>26s}")
        if "velt" in m:
            for peer in ("wireguard-go", "openvpn", "veth"):
                if peer in m and m[peer][0] and m[peer][1]:
                    print(f"velt/{peer}: p50 {m['velt'][0] / m[peer][0]:.2f}, p99 {m['velt'][1] / m[peer][1]:.2f}")
            if "veth" in m:
                print(f"goal for velt's p99: at most 3 x veth + 5 ms = {3 * m['veth'][1] + 5:.2f} ms"
                      + (f", and at most wireguard-go's {m['wireguard-go'][1]:.2f} ms" if "wireguard-go" in m else ""))
    return out


def run_case(prefix, system, client, direction, streams, seconds):
    client_ns = f"{prefix}-client"
    drops = tx_dropped(client_ns, DEVICE[system])
    cpu = client.cpu_seconds() if client else None
    r = iperf(client_ns, TARGET[system], direction, streams, seconds)
    r["tun_drops"] = tx_dropped(client_ns, DEVICE[system]) - drops
    if client:
        r["cpu_s_per_gib"] = (client.cpu_seconds() - cpu) / max(r["bytes"] / GIB, 1e-9)
    return r


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, form=".2f"):
    return "-" if v is None else format(v, form)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--client", default=os.path.join(ROOT, "build/release/src/velt-client"))
    ap.add_argument("--upstream", default=os.path.join(ROOT, "build/release/tests/peer/velt-test-upstream"))
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10)
    ap.add_argument("--systems", default=",".join(SYSTEMS), help="comma-separated subset of " + ",".join(SYSTEMS))
    ap.add_argument("--prefix", default="vbench")
    ap.add_argument("--json", help="also write the JSON object to this file")
    ap.add_argument("--end-runs", type=int, default=0,
                    help="count the runs of each case that end on their own instead of measuring throughput")
    ap.add_argument("--end-grace", type=float, default=20.0,
                    help="with --end-runs: seconds past --seconds after which a run counts as hung")
    ap.add_argument("--stall-runs", type=int, default=0,
                    help="instead of the rounds: this many timed downloads per system (the stall check)")
    ap.add_argument("--stall-bytes", type=int, default=1 << 30, help="bytes per stall-check download")
    ap.add_argument("--stall-timeout", type=int, default=150, help="seconds before a stall-check download counts as stalled")
    ap.add_argument("--interactive", action="store_true",
                    help="each round also runs the interactive round trip under bulk, each direction")
    ap.add_argument("--only-interactive", action="store_true",
                    help="each round runs only the interactive round trip under bulk")
    ap.add_argument("--interactive-seconds", type=float, default=5.0,
                    help="echo sampling time per system and direction in the interactive case")
    ap.add_argument("--echo-serve", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--echo-probe", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.echo_serve:
        echo_serve(args.echo_serve)
        return 0
    if args.echo_probe:
        target, port, seconds = args.echo_probe.split(":")
        echo_probe(target, int(port), float(seconds))
        return 0
    interactive = args.interactive or args.only_interactive
    if os.geteuid() != 0:
        sys.exit("vpn_compare.py: needs root")
    systems = [s for s in args.systems.split(",") if s]
    for s in systems:
        if s not in SYSTEMS:
            sys.exit(f"vpn_compare.py: unknown system {s}")
    for tool in ["iperf3"] + (["openvpn", "openssl"] if "openvpn" in systems else []) + (
            ["wireguard-go", "wg"] if "wireguard-go" in systems else []):
        if not shutil.which(tool):
            sys.exit(f"vpn_compare.py: {tool} is missing (bench/vpn_compare.sh installs it)")

    prefix = args.prefix
    work = tempfile.mkdtemp(prefix="velt-vpnbench-")
    clients = {}
    helpers = {}
    failures = []
    try:
        subprocess.run(["sh", TOPOLOGY, "up", prefix], check=True, timeout=120)
        prepare_network(prefix)
        server = start_iperf_server(prefix)
        if interactive:
            echo = Process(f"{prefix}-net", [sys.executable, os.path.abspath(__file__), "--echo-serve",
                                             str(ECHO_PORT)])
            if not echo.wait_line(lambda l: "echo listening" in l, timeout=30):
                raise RuntimeError(f"echo server did not start: {echo.lines}")
        for system in systems:
            if system == "velt":
                client, others = start_velt(args, prefix, work)
            elif system == "openvpn":
                client, others = start_openvpn(prefix, work)
            elif system == "wireguard-go":
                client, others = start_wireguard(prefix, work)
            else:
                client, others = None, []
            clients[system] = client
            helpers[system] = others
        if args.end_runs:
            return 0 if end_check(args, prefix, systems, server) else 1

        if args.stall_runs > 0:
            stalls = stall_check(prefix, systems, args.stall_runs, args.stall_bytes, args.stall_timeout)
        runs = {s: {f"{d}{n}": [] for d, n in CASES} for s in systems}
        rtts = {d: {s: [] for s in systems} for d in ("download", "upload")}
        for rnd in range(args.rounds if args.stall_runs <= 0 else 0):
            for direction, streams in ([] if args.only_interactive else CASES):
                for system in systems:
                    try:
                        r = run_case(prefix, system, clients[system], direction, streams, args.seconds)
                    except RuntimeError as e:
                        # A run that failed is reported with what the tunnel's
                        # programs printed lately, and left out of the medians.
                        failures.append({"round": rnd + 1, "system": system, "case": f"{direction}{streams}",
                                         "error": str(e)})
                        print(f"round {rnd + 1} {system:13s} {direction:8s} x{streams}: FAILED: {e}", flush=True)
                        for proc in [clients[system]] + helpers[system]:
                            if proc is None:
                                continue
                            for line in [l for l in proc.lines if l is not None][-10:]:
                                print(f"    | {line}", flush=True)
                        continue
                    runs[system][f"{direction}{streams}"].append(r)
                    print(f"round {rnd + 1} {system:13s} {direction:8s} x{streams}: {r['gbits']:6.2f} Gbit/s "
                          f"retr {r['retransmits']} drops {r['tun_drops']} "
                          f"cpu/GiB {fmt(r.get('cpu_s_per_gib'))}", flush=True)
            for direction in (rtts if interactive else ()):
                for system in systems:
                    try:
                        r = interactive_case(prefix, system, direction, args.interactive_seconds)
                    except RuntimeError as e:
                        failures.append({"round": rnd + 1, "system": system, "case": f"interactive {direction}",
                                         "error": str(e)})
                        print(f"round {rnd + 1} {system:13s} interactive {direction}: FAILED: {e}", flush=True)
                        continue
                    rtts[direction][system].append(r)
                    print(f"round {rnd + 1} {system:13s} interactive under bulk {direction:8s}: p50 {r[0]:.2f} ms "
                          f"p99 {r[1]:.2f} ms (bulk {r[2]:.2f} Gbit/s)", flush=True)
    finally:
        for p in reversed(STARTED):
            p.stop()
        subprocess.run(["sh", TOPOLOGY, "down", prefix], check=False, timeout=120)
        shutil.rmtree(work, ignore_errors=True)

    if args.stall_runs > 0:
        text = json.dumps({"stall_check": stalls}, indent=1)
        print(text)
        if args.json:
            with open(args.json, "w") as f:
                f.write(text + "\n")
        return

    summary = {}
    if interactive:
        summary["interactive"] = print_interactive(rtts, systems)
        summary["interactive_rounds"] = rtts
    for system in systems:
        summary[system] = {}
        for key, rs in runs[system].items():
            summary[system][key] = {
                "gbits": median([r["gbits"] for r in rs]),
                "retransmits": median([r["retransmits"] for r in rs]),
                "tun_drops": median([r["tun_drops"] for r in rs]),
                "tun_drops_per_run": [r["tun_drops"] for r in rs],
                "cpu_s_per_gib": median([r.get("cpu_s_per_gib") for r in rs]),
            }
    keys = [f"{d}{n}" for d, n in CASES]
    if not args.only_interactive:
        print()
        print(f"medians of {args.rounds} rounds, {args.seconds} s each (Gbit/s | retransmits | tun drops | client CPU-s/GiB)")
        print(f"{'system':14s}" + "".join(f"{k:>34s}" for k in keys))
        for system in systems:
            cells = []
            for k in keys:
                c = summary[system][k]
                cells.append(f"{fmt(c['gbits']):>7s} | {fmt(c['retransmits'], '.0f'):>6s} | "
                             f"{fmt(c['tun_drops'], '.0f'):>5s} | {fmt(c['cpu_s_per_gib'], '.1f'):>5s}")
            print(f"{system:14s}" + "".join(f"{c:>34s}" for c in cells))
    if "velt" in systems and not args.only_interactive:
        print()
        print("ratios velt / peer (Gbit/s)")
        for peer in systems:
            if peer == "velt":
                continue
            ratios = []
            for k in keys:
                a, b = summary["velt"][k]["gbits"], summary[peer][k]["gbits"]
                ratios.append(f"{k} {a / b:.2f}x" if a and b else f"{k} -")
            print(f"  vs {peer:13s} " + "  ".join(ratios))
        summary["ratios"] = {peer: {k: (summary["velt"][k]["gbits"] / summary[peer][k]["gbits"]
                                        if summary[peer][k]["gbits"] and summary["velt"][k]["gbits"] else None)
                                    for k in keys}
                             for peer in systems if peer != "velt"}
    text = json.dumps({"rounds": args.rounds, "seconds": args.seconds, "summary": summary, "failed_runs": failures},
                      indent=1)
    if failures:
        print(f"{len(failures)} run(s) failed and are left out of the medians: " +
              ", ".join(f"round {f['round']} {f['system']} {f['case']}" for f in failures))
    print(text)
    if args.json:
        with open(args.json, "w") as f:
            f.write(text + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
