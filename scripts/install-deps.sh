#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run again: apt-get skips what is already present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache mold pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-openssl-dev nlohmann-json3-dev
  libsqlite3-dev libsqlitecpp-dev sqlite3
  libyaml-cpp-dev libspdlog-dev libfmt-dev libcli11-dev
  libjwt-dev libre2-dev libutf8proc-dev libssl-dev uuid-dev
  libhowardhinnant-date-dev tzdata libstb-dev libgumbo-dev
  bubblewrap procps curl
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libgl1-mesa-dri
  xvfb xauth dbus-daemon fonts-dejavu-core
  libx11-dev libxtst-dev xdotool
  chromium fonts-wqy-microhei
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  shellcheck python3
  chromium
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node and npm for the web application: Debian's packages only when a
# command is missing or older than 18.20 (a nodejs package that bundles its
# own npm conflicts with Debian's npm package, so the commands are tested,
# not the packages).
version_ok() {
  local v
  v=$("$1" --version 2>/dev/null | sed 's/^v//') || return 1
  [ -n "$v" ] && [ "$(printf '%s\n%s\n' "$2" "$v" | sort -V | head -n1)" = "$2" ]
}
if ! version_ok node 18.20.0; then missing+=(nodejs); fi
if ! version_ok npm 9.0.0; then missing+=(npm); fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web application's packages, the only networked step of the build:
# installed again only when the lock changed.
cd "$(dirname "$0")/../web"
lock_sum=$(sha256sum package-lock.json | cut -d' ' -f1)
if [ "$(cat node_modules/.tovarin-lock 2>/dev/null)" != "$lock_sum" ]; then
  npm ci --ignore-scripts --no-audit --no-fund
  echo "$lock_sum" > node_modules/.tovarin-lock
fi
