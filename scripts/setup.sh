#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; installs only what is missing.
set -euo pipefail

packages=(
  unixodbc-dev odbcinst libsqliteodbc sqlite3 odbc-postgresql postgresql
  qt6-base-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ninja-build cmake g++ pkg-config
  fonts-dejavu-core tzdata systemd
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup: missing packages: ${missing[*]}" >&2
    echo "setup: cannot install them: not running as root and sudo is not available; install them as root" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "setup: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
