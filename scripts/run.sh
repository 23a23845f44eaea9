#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon with the given arguments.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
"$ROOT/scripts/bootstrap.sh" --target darezazivuv
exec "$BUILD_DIR/darezazivuv/darezazivuv" "$@"
