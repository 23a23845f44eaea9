#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures the build tree. Used by both scripts/run.sh and scripts/test.sh.
set -euo pipefail

# Runs one step and reports its wall and CPU time, so a slow CI run shows where
# the time went.
timed() {
  local TIMEFORMAT="bootstrap: $1: %R s wall, %U s user, %S s sys"
  shift
  time "$@"
}

PACKAGES=(
  cmake ninja-build ccache pkg-config g++ clang libclang-rt-14-dev lld
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libsqlite3-dev libcli11-dev
  libspdlog-dev libfmt-dev
  libgnutls28-dev nettle-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev
  libcurl4-gnutls-dev zlib1g-dev libbrotli-dev libzstd-dev
  libicu-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev rapidjson-dev libsimdjson-dev
  # tools that tests run to cross-check our own code
  b3sum openssl
)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # npm installs the pinned /docs viewer at build time. Asked for by command:
  # a machine may have node and npm from elsewhere than Debian's packages.
  if ! command -v npm >/dev/null; then
    missing+=(nodejs npm ca-certificates)
  fi

  if ((${#missing[@]})); then
    echo "bootstrap: installing ${missing[*]}" >&2
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}
timed packages install_missing

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
# ccache lives outside the clone so repeated CI runs on one machine reuse it.
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/darezazivuv-ccache}"
export CCACHE_BASEDIR="$ROOT"
export CCACHE_NOHASHDIR=1
mkdir -p "$CCACHE_DIR"

# CONFIGURE_ARGS: more cache settings for a new build tree, e.g. -DDZ_FUZZ=ON.
if [[ ! -f "$BUILD_DIR/build.ninja" ]]; then
  timed configure cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja \
    -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" ${CONFIGURE_ARGS:-}
fi
timed build cmake --build "$BUILD_DIR" "$@"
