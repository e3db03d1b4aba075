#!/usr/bin/env bash
# VPN mode next to OpenVPN and wireguard-go (user-space both) and the plain
# veth path, in network namespaces: builds the release tree, installs the
# peers (iperf3, openvpn, wireguard-go, wireguard-tools) when missing, then
# runs bench/vpn_compare.py (arguments are passed on; --help lists them).
# Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
missing=()
command -v iperf3 >/dev/null || missing+=(iperf3)
command -v openvpn >/dev/null || missing+=(openvpn)
command -v wireguard-go >/dev/null || missing+=(wireguard-go)
command -v wg >/dev/null || missing+=(wireguard-tools)
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
if [ ! -f build/release/build.ninja ]; then cmake --preset release >/dev/null; fi
cmake --build --preset release --target velt-client velt-test-upstream >/dev/null
exec python3 bench/vpn_compare.py "$@"
