#!/bin/sh
# Network namespaces in which velt-client runs in VPN mode against the test
# upstream, for the black-box test and for trying VPN mode by hand. Needs
# root (or CAP_NET_ADMIN and CAP_SYS_ADMIN), iproute2 and /dev/net/tun.
#
#   vpn_topology.sh up [PREFIX]     build the namespaces (PREFIX: name prefix,
#                                   default "velt"; at most 8 characters)
#   vpn_topology.sh down [PREFIX]   remove them again (anything missing is fine)
#
# Every address lives only inside the namespaces made here (documentation
# networks and one private /24 on the tun device); the host's own network is
# never touched.
#
#   PREFIX-client     the machine running velt-client
#     phys0   192.0.2.2/24, default route via 192.0.2.1 (the physical gateway)
#     velt0   persistent tun device, no address: the client sets 10.7.0.2/24
#     lo      127.0.0.1 (the split-DNS server listens on 127.0.0.1:53)
#     /etc/netns/PREFIX-client/resolv.conf: nameserver 127.0.0.1, so programs
#     run with `ip netns exec` ask the client's DNS server
#   PREFIX-net        "the internet": the gateway and the servers
#     gw0     192.0.2.1/24    (the client's physical gateway)
#     up0     203.0.113.1/24  (towards the upstream)
#     lo      the servers: 198.51.100.10 (web, echo), 198.51.100.66 (a
#             target the client blocks), 198.51.100.200 (inside a bypass
#             route 198.51.100.128/25), 198.51.100.20 (a game server: UDP
#             echo on port 7777); 198.51.100.77 is a black hole (a server
#             that never answers)
#   PREFIX-up         the test upstream
#     up1     203.0.113.10/24, default route via 203.0.113.1
#
# Trying it by hand (as root, from the build directory):
#   tests/integration/vpn_topology.sh up
#   ip netns exec velt-up tests/peer/velt-test-upstream --listen 203.0.113.10:8443 \
#       --documentation-nets --host site.tunnel.test=198.51.100.10 --uuid UUID --cert-dir /tmp/peer
#   ip netns exec velt-net python3 tests/integration/vpn_servers.py
#   ip netns exec velt-client src/velt-client/velt-client --config vpn.toml
#   ip netns exec velt-client curl http://site.tunnel.test/
#   tests/integration/vpn_topology.sh down
# with vpn.toml holding an upstream at 203.0.113.10:8443, [dns] listen =
# "127.0.0.1:53" and [tun] enabled on "velt0" with address "10.7.0.2/24" and
# dns_servers = ["127.0.0.1"] (the black-box test writes such a file).
set -eu

command=${1:-}
prefix=${2:-velt}
case "$prefix" in
  *[!a-z0-9]* | "") echo "vpn_topology.sh: PREFIX must be lower-case letters and digits" >&2; exit 2 ;;
esac
if [ ${#prefix} -gt 8 ]; then
  echo "vpn_topology.sh: PREFIX must have at most 8 characters" >&2
  exit 2
fi

client=$prefix-client
net=$prefix-net
up=$prefix-up

in_ns() {
  ns=$1
  shift
  ip netns exec "$ns" "$@"
}

down() {
  for ns in "$client" "$net" "$up"; do
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf "/etc/netns/$client"
}

up() {
  down
  for ns in "$client" "$net" "$up"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done

  # Client <-> gateway.
  ip link add phys0 netns "$client" type veth peer name gw0 netns "$net"
  in_ns "$client" ip addr add 192.0.2.2/24 dev phys0
  in_ns "$client" ip link set phys0 up
  in_ns "$client" ip route add default via 192.0.2.1 dev phys0
  in_ns "$net" ip addr add 192.0.2.1/24 dev gw0
  in_ns "$net" ip link set gw0 up

  # Internet <-> upstream.
  ip link add up0 netns "$net" type veth peer name up1 netns "$up"
  in_ns "$net" ip addr add 203.0.113.1/24 dev up0
  in_ns "$net" ip link set up0 up
  in_ns "$up" ip addr add 203.0.113.10/24 dev up1
  in_ns "$up" ip link set up1 up
  in_ns "$up" ip route add default via 203.0.113.1 dev up1

  # The servers' addresses (on loopback: no dummy device is needed).
  for a in 198.51.100.10/32 198.51.100.20/32 198.51.100.66/32 198.51.100.200/32; do
    in_ns "$net" ip addr add "$a" dev lo
  done
  # 198.51.100.77 never answers: a connection to it stays in its connect.
  in_ns "$net" ip route add blackhole 198.51.100.77/32
  in_ns "$net" sysctl -qw net.ipv4.ip_forward=1

  # The adapter: persistent, so that it (and what is routed over it) outlives
  # a client killed outright, as an adapter of the system does.
  in_ns "$client" ip tuntap add dev velt0 mode tun
  in_ns "$client" sysctl -qw net.ipv6.conf.all.disable_ipv6=0
  # Loose reverse-path checks, as desktop systems have them: replies on
  # phys0 for a connection whose host route is gone are still accepted.
  in_ns "$client" sysctl -qw net.ipv4.conf.all.rp_filter=2
  in_ns "$client" sysctl -qw net.ipv4.conf.default.rp_filter=2

  mkdir -p "/etc/netns/$client"
  echo "nameserver 127.0.0.1" >"/etc/netns/$client/resolv.conf"
}

case "$command" in
  up) up ;;
  down) down ;;
  *) echo "usage: vpn_topology.sh up|down [PREFIX]" >&2; exit 2 ;;
esac
