#!/usr/bin/env bash
# Installs the pinned `claude` and `codex` CLIs that the peer tests run, into
# $PEERS_DIR (default build/peers), unless they are already there. The tests
# find them at $PEERS_DIR/node_modules/.bin/{claude,codex}.
set -euo pipefail

CLAUDE_VERSION=2.1.346
CODEX_VERSION=0.171.0

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS_DIR="${PEERS_DIR:-${BUILD_DIR:-$ROOT/build}/peers}"
stamp="$PEERS_DIR/.installed-$CLAUDE_VERSION-$CODEX_VERSION"
[[ -f "$stamp" ]] && exit 0

if ! command -v npm >/dev/null; then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends nodejs npm ca-certificates >/dev/null
fi

mkdir -p "$PEERS_DIR"
cd "$PEERS_DIR"
[[ -f package.json ]] || echo '{"private":true}' > package.json
npm install --no-audit --no-fund --loglevel=error \
  "@anthropic-ai/claude-code@$CLAUDE_VERSION" "@openai/codex@$CODEX_VERSION" >/dev/null
touch "$stamp"
