#!/usr/bin/env bash
# What a CI run costs: runs .ci/run in a fresh clone with the compiler cache
# off and prints the CPU seconds (user+sys) and wall seconds of every
# configure, build and test step, the totals, and the 15 most expensive
# translation units from the build folders' .ninja_log files.
# Run by hand, not by CI. CPU seconds are the figure to compare: other work on
# the machine stretches the wall time but changes them little.
#
# Usage: scripts/ci-cost.sh [clone folder]
#   The clone folder (default: a new folder under /tmp) receives a clone of
#   this repository's HEAD; uncommitted changes are not measured. An existing
#   folder is used as it is, with its build-* folders removed first.
#   TOVARIN_JOBS=N builds and tests with N jobs instead of $(nproc).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
clone=${1:-}
if [ -z "$clone" ]; then
  clone=$(mktemp -d /tmp/ci-cost.XXXXXX)
  rmdir "$clone"
fi
if [ -d "$clone/.git" ]; then
  rm -rf "$clone"/build-*
else
  git clone -q "$repo" "$clone"
  git -C "$clone" checkout -q --detach "$(git -C "$repo" rev-parse HEAD)"
fi
echo "clone: $clone ($(git -C "$clone" log -1 --format='%h %s'))"

# cmake and ctest are reached through timing shims on PATH, so every step the
# scripts take is measured however the scripts are written.
shims=$(mktemp -d /tmp/ci-cost-shims.XXXXXX)
log=$shims/steps.log
trap 'rm -rf "$shims"' EXIT
: >"$log"
for tool in cmake ctest; do
  real=$(command -v "$tool")
  cat >"$shims/$tool" <<EOF
#!/usr/bin/env bash
# Timing shim written by scripts/ci-cost.sh.
args=("\$@")
if [ -n "\${TOVARIN_JOBS:-}" ]; then
  # Replace the scripts' job count by the one asked for.
  for i in "\${!args[@]}"; do
    case "\${args[\$i]}" in
      -j|--parallel) args[\$((i + 1))]=\$TOVARIN_JOBS ;;
      -j[0-9]*) args[\$i]=-j\$TOVARIN_JOBS ;;
    esac
  done
fi
case " \${args[*]} " in
  *" --build "*) step=build ;;
  *" -S "*|*" -B "*) step=configure ;;
  *) step=$tool ;;
esac
[ "$tool" = ctest ] && step=test
dir=\$(basename "\$PWD")
for i in "\${!args[@]}"; do
  case "\${args[\$i]}" in -B|--build) dir=\${args[\$((i + 1))]} ;; esac
done
/usr/bin/time -o "$log.one" -f "%U %S %e" "$real" "\${args[@]}"
rc=\$?
printf '%s %s %s\n' "\$step" "\$dir" "\$(tail -n 1 "$log.one")" >>"$log"
exit \$rc
EOF
  chmod +x "$shims/$tool"
done

export PATH="$shims:$PATH"
export CCACHE_DISABLE=1
export CI=true
start=$(date +%s.%N)
set +e
/usr/bin/time -o "$shims/total" -f "%U %S %e" bash "$clone/.ci/run" >"$clone/ci-cost.out" 2>&1
rc=$?
set -e
end=$(date +%s.%N)

echo
echo "== steps (CPU = user+sys seconds)"
awk '{ printf "%-10s %-22s cpu %8.1f  wall %7.1f\n", $1, $2, $3 + $4, $5 }' "$log"
echo
echo "== per step kind"
awk '{ cpu[$1] += $3 + $4; wall[$1] += $5 }
     END { for (k in cpu) printf "%-10s cpu %8.1f  wall %7.1f\n", k, cpu[k], wall[k] }' "$log" | sort
# The last line: a failed run is preceded by "Command exited with ...".
read -r u s _ < <(tail -n 1 "$shims/total")
echo
printf '== whole .ci/run: cpu %.1f s (user %.1f, sys %.1f), wall %.1f s, exit %d\n' \
  "$(echo "$u + $s" | bc)" "$u" "$s" "$(echo "$end - $start" | bc)" "$rc"
tests=$(grep -hE '^[0-9]+% tests passed' "$clone/ci-cost.out" || true)
if [ -n "$tests" ]; then printf "   ctest: %s\n" "$tests"; fi

echo
echo "== 15 most expensive translation units (seconds, compile job time)"
for f in "$clone"/build-*/.ninja_log; do
  [ -f "$f" ] || continue
  b=$(basename "$(dirname "$f")")
  # .ninja_log v5: start end mtime output hash (milliseconds).
  awk -v b="$b" '!/^#/ && $4 ~ /\.o$/ { printf "%8.1f  %s/%s\n", ($2 - $1) / 1000, b, $4 }' "$f"
done | sort -rn | head -n 15
echo
echo "full log: $clone/ci-cost.out"
exit "$rc"
