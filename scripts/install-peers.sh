#!/usr/bin/env bash
# Installs what the peer and browser tests run, unless it is already there:
# the pinned `claude` and `codex` CLIs and `playwright-core` into $PEERS_DIR
# (default build/peers), and Debian's chromium, which playwright-core drives
# (Playwright's own browser download does not work offline). The tests find
# the CLIs at $PEERS_DIR/node_modules/.bin/{claude,codex}, playwright-core at
# $PEERS_DIR/node_modules/playwright-core and the browser at /usr/bin/chromium.
set -euo pipefail

CLAUDE_VERSION=2.1.346
CODEX_VERSION=0.171.0
PLAYWRIGHT_VERSION=1.66.0

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PEERS_DIR="${PEERS_DIR:-${BUILD_DIR:-$ROOT/build}/peers}"

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
apt_updated=""
apt_install() {
  if [[ -z "$apt_updated" ]]; then
    $SUDO apt-get update -qq
    apt_updated=1
  fi
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

command -v chromium >/dev/null || apt_install chromium

stamp="$PEERS_DIR/.installed-$CLAUDE_VERSION-$CODEX_VERSION-$PLAYWRIGHT_VERSION"
[[ -f "$stamp" ]] && exit 0

command -v npm >/dev/null || apt_install nodejs npm ca-certificates

mkdir -p "$PEERS_DIR"
cd "$PEERS_DIR"
[[ -f package.json ]] || echo '{"private":true}' > package.json
npm install --no-audit --no-fund --loglevel=error \
  "@anthropic-ai/claude-code@$CLAUDE_VERSION" "@openai/codex@$CODEX_VERSION" \
  "playwright-core@$PLAYWRIGHT_VERSION" >/dev/null
touch "$stamp"
