#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need,
# skipping those already present. Uses sudo when not run as root. Prints one
# line for the step; the package manager's output goes to a log file, which
# is kept and named only when the installation fails.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libusb-1.0-0-dev libsystemd-dev
  libssl-dev openssl
  libsqlite3-dev sqlite3
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  umockdev libumockdev-dev
  nginx-light
  tinyproxy-bin
  libmosquitto-dev mosquitto mosquitto-clients
  valgrind strace
  lintian
  libmicrohttpd-dev
  prometheus
  tidy
  influxdb
  chromium chromium-driver
  nodejs npm
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
# Any nginx flavour will do for the interoperability test.
if [ -x /usr/sbin/nginx ] || command -v nginx >/dev/null 2>&1; then
  missing=("${missing[@]/nginx-light/}")
fi
# A Node.js of another origin may bring its own npm, which Debian's npm
# package would conflict with; either serves the page test.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm/}")
fi
if command -v node >/dev/null 2>&1; then
  missing=("${missing[@]/nodejs/}")
fi
read -r -a missing <<<"${missing[*]}"
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp "${TMPDIR:-/tmp}/tavrix-deps.XXXXXX")
echo "installing: ${missing[*]} (about a minute)"
if ! { $sudo apt-get update -qq &&
       $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "deps: the installation failed; the package manager's output is in $log" >&2
  exit 1
fi
rm -f "$log"
