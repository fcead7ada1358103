#!/usr/bin/env bash
# Installs Debian's Node.js for the side-by-side HTTP benchmark
# (bench/node_compare.sh). Not part of the build or the tests.
set -euo pipefail
if command -v node >/dev/null 2>&1; then exit 0; fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends nodejs
