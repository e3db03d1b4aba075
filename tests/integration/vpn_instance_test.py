"""One VPN-mode client at a time, and the adapter left as it was found, in
the network namespaces of vpn_topology.sh (set up as vpn_mode_test.py
does, with its configuration and peers):

- a second client started in VPN mode while one runs exits non-zero with
  one line naming the reason and changes nothing: `ip route`, `ip -6 route`
  (no route even removed and put back, as `ip monitor` shows), the adapter
  and the running client's control socket stay exactly as they were, and
  the running client still tunnels; a client without VPN mode still starts;
- the adapter runs with the configured MTU (1420 when unset);
- after `quit`, SIGTERM or SIGINT the persistent tun device is down again
  with no address and its old MTU, as the topology made it, and the control
  socket file is gone.

Needs root, `ip netns`, /dev/net/tun and curl; exits with 77 (skipped)
without them.

Usage: vpn_instance_test.py CLIENT SOURCE_DIR UPSTREAM
"""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The VPN black-box test's topology, peers, configuration and helpers; it
# takes the same three arguments.
import vpn_mode_test as vpn  # noqa: E402
from inbound_support import SKIPPED  # noqa: E402
from velt_run import BUILD_LINE  # noqa: E402

ADAPTER = "velt0"


def adapter_link():
    """(link flags, MTU) of the adapter, from `ip -o link show`."""
    line = vpn.in_ns(vpn.CLIENT_NS, "ip", "-o", "link", "show", "dev", ADAPTER, check=True).stdout
    fields = line.split()
    flags = fields[2].strip("<>").split(",")
    return flags, int(fields[fields.index("mtu") + 1])


def adapter_addresses():
    out = vpn.in_ns(vpn.CLIENT_NS, "ip", "-o", "-4", "addr", "show", "dev", ADAPTER, check=True).stdout
    return [line.split()[3] for line in out.splitlines()]


def system_state():
    """What a second start must leave alone: every IPv4 and IPv6 route, the
    adapter's link and addresses, and the control socket file."""
    st = os.lstat(vpn.STATE["control"])
    return {
        "routes": vpn.in_ns(vpn.CLIENT_NS, "ip", "-4", "route", "show", check=True).stdout,
        "routes6": vpn.in_ns(vpn.CLIENT_NS, "ip", "-6", "route", "show", check=True).stdout,
        "link": adapter_link(),
        "addresses": adapter_addresses(),
        "control": (st.st_dev, st.st_ino, st.st_mode),
    }


def run_client(config, control):
    """The client to its end in the client namespace: (status, out, err)."""
    env = dict(vpn.PLAIN_ENV, ASAN_OPTIONS="detect_leaks=0:abort_on_error=1", VELT_CONTROL_SOCKET=control)
    out = subprocess.run(["ip", "netns", "exec", vpn.CLIENT_NS, vpn.CLIENT, "--config", config], capture_output=True,
                         text=True, timeout=120, env=env)
    return out.returncode, out.stdout, out.stderr


# The adapter as vpn_topology.sh makes it: down, no address, the kernel's
# MTU.
FOUND = ((["POINTOPOINT", "MULTICAST", "NOARP"], 1500), [])


class VpnInstance(unittest.TestCase):
    """Run in name order: the last case stops and restarts the client."""

    def test_10_a_second_start_changes_nothing(self):
        live = vpn.STATE["client"]
        before = system_state()
        self.assertEqual(vpn.managed_routes(), vpn.ALL_MANAGED)
        monitor = vpn.route_monitor()
        try:
            status, out, err = run_client(vpn.STATE["config"], vpn.STATE["control"])
        finally:
            monitor.stop()
        self.assertEqual(status, 1, (out, err))
        self.assertEqual(out, BUILD_LINE)
        self.assertEqual(err, f'Error: "another VPN-mode instance is running (pid {live.proc.pid})"\n')
        self.assertEqual(system_state(), before)
        # Not even a route removed and put back.
        self.assertEqual([l for l in monitor.lines()[0] if "192.0.2.250" not in l], [])
        # The running client answers on its control socket and still tunnels.
        self.assertEqual(vpn.status()["active"], True)
        self.assertEqual(vpn.curl(f"http://{vpn.TUNNEL_NAME}/"), (0, f"hello {vpn.WEB} from {vpn.UPSTREAM_ADDR}\n"))
        self.assertIsNone(live.proc.poll())

    def test_15_a_client_without_vpn_mode_still_starts(self):
        config = os.path.join(vpn.STATE["dir"], "proxy-only.toml")
        text = vpn.CONFIG[:vpn.CONFIG.index("[dns]")]
        with open(config, "w") as f:
            f.write(text)
        control = os.path.join(vpn.STATE["dir"], "proxy-only.sock")
        client = vpn.Process(vpn.CLIENT_NS, [vpn.CLIENT, "--config", config], {"VELT_CONTROL_SOCKET": control})
        try:
            self.assertTrue(client.wait_line(lambda l: l.startswith("velt-client routing default action: ")),
                            client.lines())
        finally:
            client.stop(signal.SIGTERM)
        self.assertEqual(client.proc.returncode, -signal.SIGTERM, client.lines())
        self.assertFalse(os.path.exists(control), "the socket file goes with its client")

    def test_20_the_adapter_has_the_configured_mtu(self):
        flags, mtu = adapter_link()
        self.assertIn("UP", flags)
        self.assertEqual(mtu, 1420)
        self.assertEqual(adapter_addresses(), [f"{vpn.ADAPTER_ADDR}/24"])

    def test_30_every_stop_leaves_the_adapter_as_found_and_no_socket_file(self):
        control = vpn.STATE["control"]
        mtu_config = os.path.join(vpn.STATE["dir"], "mtu.toml")
        with open(mtu_config, "w") as f:
            f.write(vpn.CONFIG + "mtu = 1280\n")
        vpn.STATE.pop("client").stop(signal.SIGINT)
        try:
            self.assertEqual((adapter_link(), adapter_addresses()), FOUND)
            self.assertFalse(os.path.exists(control))
            for how in ("quit", signal.SIGTERM, signal.SIGINT):
                with self.subTest(how=str(how)):
                    client = vpn.start_client(mtu_config)
                    try:
                        self.assertIn("velt-tun: Tidewater adapter `velt0` active (MTU 1280)", client.lines()[0])
                        self.assertEqual(adapter_link()[1], 1280)
                        self.assertTrue(os.path.exists(control))
                        vpn.end_client(self, client, how)
                    finally:
                        client.stop(signal.SIGKILL)
                    self.assertEqual((adapter_link(), adapter_addresses()), FOUND)
                    self.assertEqual(vpn.in_ns(vpn.CLIENT_NS, "ip", "-4", "route", "show", "dev", ADAPTER,
                                               check=True).stdout, "")
                    self.assertEqual(vpn.managed_routes(), [])
                    self.assertFalse(os.path.exists(control), "the socket file goes with its client")
        finally:
            vpn.STATE["client"] = vpn.start_client()


setUpModule = vpn.setUpModule
tearDownModule = vpn.tearDownModule

if __name__ == "__main__":
    reason = vpn.skip_reason()
    if reason:
        print(f"skipped: {reason}")
        sys.exit(SKIPPED)
    unittest.main(verbosity=2)
