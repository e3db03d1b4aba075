#!/usr/bin/env bash
# velt-client next to a stunnel4 TLS 1.3 pair and dante on loopback: builds
# the release tree, then runs bench/compare.py (arguments are passed on;
# --help lists them). The peers come from scripts/install-deps.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -f build/release/build.ninja ]; then cmake --preset release >/dev/null; fi
cmake --build --preset release --target velt-client velt-test-upstream >/dev/null
exec python3 bench/compare.py "$@"
