"""The split-DNS server of velt-client with real DNS clients and servers:
dig over UDP and TCP, replies parsed again with dnspython, two dnsmasq
instances on loopback as the direct and geo-local upstreams, and the whole
road of a proxied name (dig gives the fake address, curl fetches it through
the SOCKS5 port and the test upstream). Runs inside a fresh network
namespace it creates itself (`unshare -n` as root, else `unshare -rn`) that
holds nothing but loopback, so no built-in public resolver can ever be
reached; exits with 77 (skipped) when no namespace can be made.

Usage: split_dns_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import ipaddress
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

SYSTEM_PYTHON = "/usr/bin/python3"

try:
    import dns.flags
    import dns.message
    import dns.rcode
    import dns.rdatatype
except ImportError:
    # Debian's python3-dnspython lives with the system interpreter.
    if sys.executable != SYSTEM_PYTHON and os.path.exists(SYSTEM_PYTHON):
        os.execv(SYSTEM_PYTHON, [SYSTEM_PYTHON, *sys.argv])
    raise

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dns_support import Dnsmasq, enter_loopback_only, free_port, run_isolated  # noqa: E402
from inbound_support import (Child, FileServer, make_origin_files, sha256, start_client, start_upstream,  # noqa: E402
                             tear_down_module, upstream_toml)

FAKE_RANGE = ipaddress.ip_network("198.18.0.0/15")
STATE = {}


def dig(*args):
    """dig against the client's DNS port; returns its output."""
    out = subprocess.run(["dig", "@127.0.0.1", "-p", str(STATE["dns_port"]), "+tries=1", "+time=10", *args],
                         capture_output=True, text=True, timeout=60)
    return out.stdout


def dig_short(*args):
    return dig("+short", *args).split()


def raw_udp(payload, timeout=10):
    """Sends one datagram to the DNS port; the reply, or None after `timeout`."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(timeout)
    try:
        s.sendto(payload, ("127.0.0.1", STATE["dns_port"]))
        return s.recvfrom(65535)[0]
    except socket.timeout:
        return None
    finally:
        s.close()


def raw_tcp(payload, timeout=20):
    """Sends `payload` on one TCP connection; everything received until the
    server closes, and the seconds it took."""
    s = socket.create_connection(("127.0.0.1", STATE["dns_port"]), timeout=timeout)
    started = time.monotonic()
    try:
        if payload:
            s.sendall(payload)
        out = b""
        while True:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            out += chunk
        return out, time.monotonic() - started
    finally:
        s.close()


def framed(message):
    return struct.pack(">H", len(message)) + message


def query(name, rdtype="A", want_dnssec=False, id_=None):
    q = dns.message.make_query(name, rdtype, use_edns=0)
    if id_ is not None:
        q.id = id_
    return q


def ask_udp(name, rdtype="A"):
    """The reply parsed by dnspython (an independent DNS parser)."""
    q = query(name, rdtype)
    wire = raw_udp(q.to_wire())
    if wire is None:
        raise AssertionError(f"no reply for {name} {rdtype}")
    reply = dns.message.from_wire(wire)
    assert reply.id == q.id
    return reply


def addresses(reply):
    out = []
    for rrset in reply.answer:
        for rd in rrset:
            out.append(rd.address)
    return out


def setUpModule():
    enter_loopback_only()
    d = tempfile.mkdtemp(prefix="velt-split-dns-")
    STATE["dir"] = d
    hosts = os.path.join(d, "direct.hosts")
    with open(hosts, "w") as f:
        f.write("192.0.2.50 real.direct.test\n192.0.2.51 multi.direct.test\n192.0.2.52 multi.direct.test\n")
    STATE["direct_dns"] = Dnsmasq("--local=/test/", f"--addn-hosts={hosts}")
    STATE["geo_dns"] = Dnsmasq("--local=/test/", "--host-record=shop.geo.test,192.0.2.77",
                               "--host-record=real.direct.test,192.0.2.99")
    www, STATE["blob_sha"] = make_origin_files(d, 256 * 1024 + 3)
    STATE["origin"] = FileServer(www)
    upstream, upstream_port = start_upstream(STATE["upstream_bin"], os.path.join(d, "certs"))
    STATE["upstream"] = upstream
    STATE["dns_port"] = free_port()
    config = upstream_toml(upstream_port) + (
        '\n[routing]\ndefault_action = { kind = "direct" }\n\n'
        '[[routing.rules]]\nmatch_domain_exact = ["localhost"]\naction = { kind = "proxy", upstream = "up" }\n\n'
        '[[routing.rules]]\nmatch_domain_suffix = ["proxied.test"]\naction = { kind = "proxy", upstream = "up" }\n\n'
        '[[routing.rules]]\nmatch_domain_suffix = ["blocked.test"]\naction = { kind = "block" }\n\n'
        f'[dns]\nlisten = "127.0.0.1:{STATE["dns_port"]}"\n'
        f'upstream_direct = "127.0.0.1:{STATE["direct_dns"].port}"\n'
        f'upstream_geo_local = "127.0.0.1:{STATE["geo_dns"].port}"\n'
        'geo_local_suffixes = ["geo.test"]\nfake_ip_ttl_secs = 42\n')
    path = os.path.join(d, "client.toml")
    with open(path, "w") as f:
        f.write(config)
    client, port, lines = start_client(STATE["client_bin"], path, {"VELT_VERBOSE_ROUTES": "1"})
    STATE["client"], STATE["mixed_port"], STATE["startup_lines"] = client, port, lines


def tearDownModule():
    tear_down_module(STATE, stopped=("client", "upstream", "direct_dns", "geo_dns"), closed=("origin",))


class SplitDns(unittest.TestCase):
    def test_startup_lines(self):
        lines = STATE["startup_lines"]
        listening = f"velt-dns: split-DNS resolver listening on 127.0.0.1:{STATE['dns_port']}"
        self.assertIn(listening, lines)
        # Before the mixed port's line, after the summary.
        self.assertLess(lines.index(listening),
                        [i for i, l in enumerate(lines) if l.startswith("velt-client mixed inbound")][0])
        self.assertFalse([l for l in STATE["client"].stderr_lines() if "velt-dns" in l])

    def test_proxied_name_gets_a_stable_fake_address_over_udp_and_tcp(self):
        first = dig_short("www.proxied.test")
        self.assertEqual(len(first), 1, first)
        self.assertIn(ipaddress.ip_address(first[0]), FAKE_RANGE)
        self.assertEqual(dig_short("www.proxied.test"), first)
        self.assertEqual(dig_short("+tcp", "WWW.Proxied.TEST"), first)
        other = dig_short("+tcp", "other.proxied.test")
        self.assertNotEqual(other, first)
        self.assertIn(ipaddress.ip_address(other[0]), FAKE_RANGE)

        reply = ask_udp("www.proxied.test")
        self.assertEqual(reply.rcode(), dns.rcode.NOERROR)
        self.assertEqual(addresses(reply), first)
        self.assertEqual(reply.answer[0].ttl, 42)
        self.assertTrue(reply.flags & dns.flags.QR and reply.flags & dns.flags.RA and reply.flags & dns.flags.RD)
        self.assertFalse(reply.flags & dns.flags.AA)

    def test_record_types_and_blocked_names(self):
        cases = [
            ("proxied.test", "AAAA", dns.rcode.NOERROR),
            ("real.direct.test", "AAAA", dns.rcode.NOERROR),
            ("proxied.test", "MX", dns.rcode.NOERROR),
            ("real.direct.test", "MX", dns.rcode.NOERROR),
            ("blocked.test", "A", dns.rcode.NXDOMAIN),
            ("www.blocked.test", "AAAA", dns.rcode.NXDOMAIN),
            ("blocked.test", "TXT", dns.rcode.NOERROR),
        ]
        for name, rdtype, rcode in cases:
            with self.subTest(name=name, rdtype=rdtype):
                reply = ask_udp(name, rdtype)
                self.assertEqual(reply.rcode(), rcode)
                self.assertEqual(reply.answer, [])
                text = dig("-t", rdtype, name)
                self.assertIn(f"status: {dns.rcode.to_text(rcode)}", text)
                self.assertIn("ANSWER: 0,", text)
                tcp_text = dig("+tcp", "-t", rdtype, name)
                self.assertIn(f"status: {dns.rcode.to_text(rcode)}", tcp_text)

    def test_direct_names_are_resolved_for_real_through_the_local_upstreams(self):
        self.assertEqual(dig_short("real.direct.test"), ["192.0.2.50"])
        self.assertEqual(dig_short("+tcp", "real.direct.test"), ["192.0.2.50"])
        self.assertEqual(sorted(dig_short("multi.direct.test")), ["192.0.2.51", "192.0.2.52"])
        # The geo-local suffix goes to the other server.
        self.assertEqual(dig_short("shop.geo.test"), ["192.0.2.77"])
        reply = ask_udp("real.direct.test")
        self.assertEqual(addresses(reply), ["192.0.2.50"])
        self.assertEqual(reply.answer[0].ttl, 42, "the pool's TTL, not the upstream's")

    def test_udp_and_tcp_replies_are_byte_identical(self):
        for name, rdtype in (("same.proxied.test", "A"), ("real.direct.test", "A"), ("x.test", "MX")):
            wire = query(name, rdtype, id_=0x1234).to_wire()
            over_udp = raw_udp(wire)
            over_tcp, _ = raw_tcp(framed(wire))
            self.assertIsNotNone(over_udp)
            self.assertEqual(over_tcp, framed(over_udp), name)
            dns.message.from_wire(over_udp)

    def test_malformed_udp_requests_get_no_reply_and_the_loop_goes_on(self):
        good = query("loop.proxied.test").to_wire()
        bad = [
            good[:5],
            good[:11],
            good[:12] + b"\xc0\x0c\x00\x01\x00\x01",               # compression pointer
            good[:12] + b"\x40" + b"a" * 64 + b"\x00\x00\x01\x00\x01",  # label length 0x40
            good[:12] + (b"\x3f" + b"a" * 63) * 5 + b"\x00\x00\x01\x00\x01",  # name over 255 bytes
            good[:4] + b"\x00\x00" + good[6:12],                     # QDCOUNT 0, no question
        ]
        for payload in bad:
            self.assertIsNone(raw_udp(payload, timeout=0.5), payload)
        # QDCOUNT 2 with a good first question: REFUSED, question copied.
        two = good[:4] + b"\x00\x02" + good[6:]
        reply = raw_udp(two)
        self.assertIsNotNone(reply)
        self.assertEqual(reply[3] & 0x0F, 5)
        self.assertIsNotNone(raw_udp(good), "the UDP loop stopped serving")

    def test_tcp_limits(self):
        good = query("tcp.proxied.test").to_wire()
        # Length 0 and length 0x2001 close without a reply.
        for prefix in (b"\x00\x00", b"\x20\x01"):
            got, _ = raw_tcp(prefix + good)
            self.assertEqual(got, b"", prefix)
        # Two requests back to back: one reply, then the connection closes.
        got, _ = raw_tcp(framed(good) + framed(good))
        self.assertEqual(struct.unpack(">H", got[:2])[0], len(got) - 2)
        dns.message.from_wire(got[2:])
        # A malformed request closes without a reply.
        got, _ = raw_tcp(framed(good[:12] + b"\xc0\x0c\x00\x01\x00\x01"))
        self.assertEqual(got, b"")

    def test_tcp_clients_that_stall_are_cut_off_after_5_s(self):
        good = query("stall.proxied.test").to_wire()
        for payload in (b"", framed(good)[:10]):
            got, took = raw_tcp(payload)
            self.assertEqual(got, b"")
            self.assertGreaterEqual(took, 4.5, payload)

    def test_proxied_name_end_to_end_through_the_socks_port(self):
        fake = dig_short("localhost")
        self.assertEqual(len(fake), 1, fake)
        self.assertIn(ipaddress.ip_address(fake[0]), FAKE_RANGE)
        # curl is given the fake address only (no remote name resolution).
        # The test upstream connects only to loopback addresses and to the
        # name "localhost": the fetch works only when the client turned the
        # fake address back into the name.
        out = subprocess.run(
            ["curl", "-sS", "--max-time", "60", "--socks5", f"127.0.0.1:{STATE['mixed_port']}",
             f"http://{fake[0]}:{STATE['origin'].port}/blob.bin"],
            capture_output=True, timeout=90)
        self.assertEqual(out.returncode, 0, (out.stderr, STATE["client"].stderr_lines()[-10:], STATE["upstream"].stderr_lines()[-10:]))
        self.assertEqual(sha256(out.stdout), STATE["blob_sha"])
        # The route was chosen for the name the fake address stands for.
        line = f"route localhost:{STATE['origin'].port} -> tunnel(up)"
        self.assertTrue(STATE["client"].wait_err(lambda l: l == line, 5), STATE["client"].stderr_lines()[-10:])

    def test_zz_stopped_upstream_gives_servfail(self):
        # Runs last: it stops the direct upstream for good. Every further
        # server of the list is a public one, unreachable in this namespace.
        STATE["direct_dns"].stop()
        reply = ask_udp("real.direct.test")
        self.assertEqual(reply.rcode(), dns.rcode.SERVFAIL)
        self.assertEqual(reply.answer, [])
        self.assertIn("status: SERVFAIL", dig("real.direct.test"))


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30, check=check).stdout


class BypassRoutes(unittest.TestCase):
    """With `split_direct_real_dns`, every real address of a direct name gets
    a /32 route through the physical gateway before the answer leaves, and
    the routes go when the client ends. The namespace gets a link with a
    default route for the gateway lookup to find."""

    GATEWAY = "203.0.113.254"

    def setUp(self):
        made = subprocess.run(["ip", "link", "add", "velt-gw0", "type", "veth", "peer", "name", "velt-gw1"],
                              capture_output=True, text=True, timeout=30)
        if made.returncode != 0:
            self.skipTest(f"no veth pair here: {made.stderr.strip()}")
        ip("addr", "add", "203.0.113.1/24", "dev", "velt-gw0")
        ip("link", "set", "velt-gw0", "up")
        ip("link", "set", "velt-gw1", "up")
        ip("route", "add", "default", "via", self.GATEWAY)
        self.dns_port = free_port()
        path = os.path.join(STATE["dir"], "bypass.toml")
        with open(path, "w") as f:
            f.write(upstream_toml(9) + (
                '\n[routing]\ndefault_action = { kind = "direct" }\n\n'
                '[[routing.rules]]\nmatch_domain_suffix = ["proxied.test"]\naction = { kind = "proxy", upstream = "up" }\n\n'
                f'[dns]\nlisten = "127.0.0.1:{self.dns_port}"\n'
                f'upstream_direct = "127.0.0.1:{STATE["direct_dns"].port}"\nsplit_direct_real_dns = true\n'))
        self.client, _, _ = start_client(STATE["client_bin"], path)

    def tearDown(self):
        self.client.stop()
        ip("link", "del", "velt-gw0", check=False)

    def routes_to(self, address):
        return ip("route", "show", f"{address}/32").strip()

    def test_direct_answers_pin_host_routes_until_the_client_ends(self):
        pinned = f"velt-dns: split-direct real DNS will pin host routes via {self.GATEWAY}"
        self.assertTrue(self.client.wait_err(lambda l: l == pinned, 10), self.client.stderr_lines())
        out = subprocess.run(["dig", "@127.0.0.1", "-p", str(self.dns_port), "+tries=1", "+time=10", "+short",
                              "multi.direct.test"], capture_output=True, text=True, timeout=60).stdout.split()
        self.assertEqual(sorted(out), ["192.0.2.51", "192.0.2.52"])
        for address in out:
            self.assertIn(f"via {self.GATEWAY}", self.routes_to(address))
        # A proxied name gets a fake address and no route.
        subprocess.run(["dig", "@127.0.0.1", "-p", str(self.dns_port), "+short", "www.proxied.test"],
                       capture_output=True, timeout=60)
        pinned_routes = [l.split()[0] for l in ip("-4", "route", "show").splitlines()
                         if f"via {self.GATEWAY}" in l and not l.startswith("default")]
        self.assertEqual(sorted(pinned_routes), sorted(out))
        self.client.stop()
        for address in out:
            self.assertEqual(self.routes_to(address), "", address)


class StartupFailures(unittest.TestCase):
    """Start-up with a `[dns]` listen address that cannot be served."""

    def config(self, listen):
        path = os.path.join(STATE["dir"], "startup.toml")
        with open(path, "w") as f:
            f.write(upstream_toml(9) + f'\n[dns]\nlisten = "{listen}"\nupstream_direct = "127.0.0.1:9"\n')
        return path

    def run_client(self, listen):
        out = subprocess.run([STATE["client_bin"], "--config", self.config(listen)], capture_output=True, text=True,
                             timeout=120, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        return out.returncode, out.stdout, out.stderr

    def test_a_name_as_listen_address(self):
        rc, _, err = self.run_client("localhost:53")
        self.assertEqual(rc, 1)
        self.assertIn("dns.listen is not a valid socket address: invalid socket address syntax", err)

    def test_udp_port_taken(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", 0))
        try:
            rc, out, err = self.run_client(f"127.0.0.1:{holder.getsockname()[1]}")
        finally:
            holder.close()
        self.assertEqual(rc, 1)
        self.assertIn("Address already in use", err)
        self.assertNotIn("velt-dns: split-DNS resolver listening", out)

    def test_tcp_port_taken_leaves_udp_alone(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        try:
            child, _, lines = start_client(STATE["client_bin"], self.config(f"127.0.0.1:{port}"))
            try:
                self.assertIn(f"velt-dns: split-DNS resolver listening on 127.0.0.1:{port}", lines)
                self.assertTrue(child.wait_err(lambda l: l.startswith(
                    f"velt-dns: TCP listener disabled on 127.0.0.1:{port}: Address already in use"), 10),
                    child.stderr_lines())
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.settimeout(10)
                s.sendto(query("udp.only.test", "MX").to_wire(), ("127.0.0.1", port))
                reply = dns.message.from_wire(s.recvfrom(65535)[0])
                s.close()
                self.assertEqual(reply.rcode(), dns.rcode.NOERROR)
            finally:
                child.stop()
        finally:
            holder.close()


if __name__ == "__main__":
    if "--inside" not in sys.argv:
        sys.exit(run_isolated(__file__, sys.argv))
    sys.argv.remove("--inside")
    STATE["client_bin"] = sys.argv.pop(1)
    STATE["source_dir"] = sys.argv.pop(1)
    STATE["upstream_bin"] = sys.argv.pop(1)
    unittest.main(verbosity=2)
