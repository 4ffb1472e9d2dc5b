#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need; installs only what is missing.
set -euo pipefail

packages=(
  unixodbc-dev odbcinst libsqliteodbc odbc-postgresql postgresql
  qt6-base-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  ninja-build cmake g++ pkg-config
  fonts-dejavu-core tzdata
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "setup: installing ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
