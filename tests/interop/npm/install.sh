#!/usr/bin/env bash
# Installs the pinned outside MCP servers into a cache folder keyed by the
# lock file's hash, once: install.sh <cache-root>. Prints the folder that
# holds node_modules; exits non-zero (with the reason on standard error)
# when node or npm is missing or the install fails.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(mkdir -p "${1:?cache root}" && cd "$1" && pwd)"
command -v node >/dev/null || { echo "node is not installed" >&2; exit 2; }
command -v npm >/dev/null || { echo "npm is not installed" >&2; exit 2; }
hash="$(sha256sum "$here/package-lock.json" | cut -c1-16)"
dir="$root/$hash"
# Tests run in parallel: one install at a time, the others wait for it.
exec 9>"$root/.install.lock"
flock 9
if [[ ! -f "$dir/.installed" ]]; then
  mkdir -p "$dir"
  cp "$here/package.json" "$here/package-lock.json" "$dir/"
  (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >"$dir/npm-ci.log" 2>&1) || {
    echo "npm ci failed (see $dir/npm-ci.log)" >&2
    exit 3
  }
  touch "$dir/.installed"
fi
echo "$dir"
