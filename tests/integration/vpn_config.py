"""The addresses of vpn_topology.sh that the VPN-mode tests and benchmarks
use, and the client configuration they start from: one upstream, the
split DNS on 127.0.0.1:53 and the adapter velt0."""
from inbound_support import UUID

UPSTREAM_ADDR = "203.0.113.10"  # the test upstream, in the upstream namespace
GATEWAY = "192.0.2.1"  # the client namespace's physical gateway
WEB = "198.51.100.10"  # the web, echo and download servers, in the "internet"
DIRECT_DNS = "198.51.100.153"  # where the direct DNS server may listen
ROUTES_LINE = f"velt-tun: routes applied (gateway {GATEWAY})"

DIRECT = '{ kind = "direct" }'
PROXY = '{ kind = "proxy", upstream = "up" }'
# Names under tunnel.test go through the tunnel: the split DNS answers them
# with fake addresses.
TUNNEL_RULE = f'match_domain_suffix = ["tunnel.test"]\naction = {PROXY}\n'
UPSTREAM_DIRECT = f'upstream_direct = "{DIRECT_DNS}:53"\n'
SPLIT_DIRECT = "split_direct = true\n"


def client_config(default_action=DIRECT, rules=(), top="", dns="", tun=SPLIT_DIRECT):
    """The client's configuration: `top` (lines) after the listen address,
    the upstream "up" at UPSTREAM_ADDR, `default_action` and then each of
    `rules` (a rule's lines), the DNS section with `dns` added, and the
    adapter's section (last, so that a caller may append to it) with `tun`
    added."""
    text = f'mixed_listen = "127.0.0.1:0"\n{top}\n'
    text += f'[[upstreams]]\nid = "up"\nserver = "{UPSTREAM_ADDR}:8443"\nsni = "localhost"\nuuid = "{UUID}"\n\n'
    text += f"[routing]\ndefault_action = {default_action}\n\n"
    text += "".join(f"[[routing.rules]]\n{rule}\n" for rule in rules)
    text += f'[dns]\nlisten = "127.0.0.1:53"\n{dns}\n'
    text += '[tun]\nenabled = true\ninterface_name = "velt0"\naddress = "10.7.0.2/24"\ndns_servers = ["127.0.0.1"]\n'
    return text + tun
