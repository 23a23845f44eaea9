#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
"$ROOT/scripts/bootstrap.sh"
# The peer tests run the real agent CLIs; install the pinned versions.
PEERS_DIR="$BUILD_DIR/peers" "$ROOT/scripts/install-peers.sh"
export DZ_PEERS_DIR="$BUILD_DIR/peers/node_modules/.bin"
# Here a missing or broken CLI fails its peer tests instead of skipping them.
export DZ_REQUIRE_PEERS=1
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
