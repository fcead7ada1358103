#!/usr/bin/env bash
# After a failed CTest run: the first lines that say why each failed test
# failed (an assertion, a sanitizer report, a time-out), printed last, so the
# end of a long log names them.
#
# Usage: scripts/failure-digest.sh <build folder>
set -uo pipefail
tmp=${1:-build-test}/Testing/Temporary
[ -f "$tmp/LastTestsFailed.log" ] && [ -f "$tmp/LastTest.log" ] || exit 0
echo "Why the failed tests failed (first lines; the whole output is above):"
cut -d: -f2- "$tmp/LastTestsFailed.log" | while IFS= read -r name; do
  awk -v name="$name" '
    $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, ": ") + 2) == name { inside = 1; next }
    inside && /^<end of output>/ { inside = 0 }
    inside && more > 0 { print "  " name ":   " substr($0, 1, 300); more--; next }
    inside && shown < 3 && (/: Failure$/ || /^ *FAIL / || /^ *[A-Za-z]*Error: / || /ERROR: [A-Za-z]+Sanitizer/ || /runtime error:/) {
      print "  " name ": " substr($0, 1, 300); shown++
      if (/: Failure$/) more = 3
    }
    END { if (!shown) print "  " name ": (no failure line found; see its output above)" }
  ' "$tmp/LastTest.log"
done
