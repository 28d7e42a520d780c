#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the launcher, and
# those named as arguments (tools only some scripts need).
# Does nothing when they are all present already.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libqt6network6 libgl-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libmicrohttpd-dev
  zlib1g-dev libsodium-dev libzstd-dev
  libsystemd-dev
  # The file server keeps the workstations' reports in SQLite.
  libsqlite3-dev
  minisign
  nginx-light
  fonts-dejavu-core xvfb xauth
  strace util-linux clang-format
  # The update service's tests: an account database of their own, a flooding client.
  libnss-wrapper python3
  # The fleet page as a browser renders it (tests/server/tst_fleet).
  chromium
  "$@"
  # The Clang build, ThreadSanitizer, the fuzzers (their runtimes) and scripts/tidy.sh.
  clang libclang-rt-14-dev clang-tidy
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
