#!/usr/bin/env bash
# Installs what is missing, builds, and runs the daemon with the given
# arguments. So that it serves at once, it listens on 127.0.0.1:3200 unless
# the arguments name --listen or FERNHOLLOW_LISTEN is set (set to the empty
# text, that switches the listener off).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export BUILD_DIR
"$ROOT/scripts/bootstrap.sh" --target darezazivuv
listen=(--listen=127.0.0.1:3200)
if [[ -n "${FERNHOLLOW_LISTEN+set}" ]]; then
  listen=()
fi
for arg in "$@"; do
  if [[ "$arg" == --listen || "$arg" == --listen=* ]]; then
    listen=()
  fi
done
exec "$BUILD_DIR/darezazivuv/darezazivuv" "${listen[@]}" "$@"
