#!/usr/bin/env bash
# Checks the layout rules of src/ (README, "Layout"):
#
#  1. Layers. A file under src/<area>/ includes "<other>/..." only from an
#     area on a lower rank:
#       common < net, platform < foundation < storage < domain areas < app
#     net and platform share a rank and may not include each other. The
#     domain areas (llm ... cloud) are one rank for now: they may include each
#     other's public headers; cycles between them are not checked here.
#  2. One folder = one namespace. Each header declares only its folder's
#     namespace and that namespace's ::detail and ::testing:
#       src/common/x.hpp             tovarin
#       src/foundation/<sub>/x.hpp   tovarin::<sub>
#       src/<area>/<sub>/x.hpp       tovarin::<area>::<sub>
#     Anonymous namespaces, aliases and namespaces outside tovarin (forward
#     declarations of a library's types) are not checked.
#  3. No "using namespace" in a header.
#  4. The desktop shell (shell/, namespace tovarin::shell and its
#     subfolders) uses only the areas in shell_uses; nothing in src/ uses it.
#
# Usage: scripts/check_layers.sh [root]   (root: the repository, by default)
# Prints each violation as "file:line: ..." and exits 1 when there is one.
set -euo pipefail

root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"
if [ ! -d src ]; then
  echo "check_layers: no src/ under $root" >&2
  exit 2
fi

# The layer order, lowest first; areas on one line share a rank.
ranks=(
  "common"
  "net platform"
  "foundation"
  "storage"
  "llm fc chat safety tools agenttools agent workflow memory knowledge browser desktop scheduler planning evolution supervisor market interop cloud"
  "app"
)
shared_rank=4  # the rank whose areas may include each other
shell_uses="common net platform"  # what shell/ may include of src/

status=0
known=" ${ranks[*]} "
for dir in src/*/; do
  area=$(basename "$dir")
  if [[ "$known" != *" $area "* ]]; then
    echo "src/$area: area \"$area\" is not in the layer order (scripts/check_layers.sh)"
    status=1
  fi
done

# Known departures, one per line: "<rule> <file> [<namespace>]", rule being
# namespace or using. Each names an existing debt; remove the line with it.
exceptions='
namespace src/common/test_util.hpp tovarin::testutil
'

rank_list=$(printf '%s\n' "${ranks[@]}")
shell_dir=()
if [ -d shell ]; then shell_dir=(shell); fi
if ! find src "${shell_dir[@]}" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) | LC_ALL=C sort |
  xargs awk -v exceptions="$exceptions" -v rank_list="$rank_list" -v shared_rank="$shared_rank" \
    -v shell_uses="$shell_uses" '
BEGIN {
  nr = split(rank_list, rank_line, "\n")
  for (r = 1; r <= nr; r++) {
    n = split(rank_line[r], names, " ")
    for (i = 1; i <= n; i++) rank[names[i]] = r - 1
  }
  n = split(exceptions, lines, "\n")
  for (i = 1; i <= n; i++) if (lines[i] != "") excepted[lines[i]] = 1
  n = split(shell_uses, names, " ")
  for (i = 1; i <= n; i++) shell_may_use[names[i]] = 1
  bad = 0
}

function fail(line, text) {
  printf "%s:%d: %s\n", FILENAME, line, text
  bad = 1
}

# Comments, string and character literals removed from one line; block
# comments carry over to the next line.
function clean(s,    out, i, c, c2, q) {
  out = ""
  i = 1
  while (i <= length(s)) {
    c = substr(s, i, 1)
    c2 = substr(s, i, 2)
    if (in_block) {
      if (c2 == "*/") { in_block = 0; i += 2 } else i++
      continue
    }
    if (c2 == "/*") { in_block = 1; i += 2; continue }
    if (c2 == "//") break
    if (c == "\"" || c == "\047") {
      q = c
      i++
      while (i <= length(s)) {
        c = substr(s, i, 1)
        if (c == "\\") { i += 2; continue }
        i++
        if (c == q) break
      }
      out = out " "
      continue
    }
    out = out c
    i++
  }
  return out
}

FNR == 1 {
  nparts = split(FILENAME, part, "/")
  in_shell = part[1] == "shell"
  area = in_shell ? "shell" : part[2]
  header = FILENAME ~ /\.(hpp|h)$/
  # The namespace this folder holds: common is the root namespace, and the
  # foundation folders are named without the area.
  first = (area == "common" || area == "foundation") ? 3 : 2
  if (in_shell) first = 1
  expected = "tovarin"
  for (i = first; i < nparts; i++) expected = expected "::" part[i]
  if (area == "foundation" && nparts == 3) expected = "tovarin::foundation"
  in_block = 0; in_macro = 0
  depth = 0; nns = 0
}

# Includes of another area.
/^[ \t]*#[ \t]*include[ \t]*"/ {
  inc = $0
  sub(/^[^"]*"/, "", inc)
  sub(/".*$/, "", inc)
  if (index(inc, "/") > 0) {
    target = substr(inc, 1, index(inc, "/") - 1)
    if (in_shell && (target in rank) && !(target in shell_may_use)) {
      fail(FNR, "includes \"" inc "\": " target " may not be used from shell")
    }
    if (!in_shell && target == "shell") fail(FNR, "includes \"" inc "\": shell may not be used from " area)
    if ((target in rank) && (area in rank) && target != area) {
      if (rank[target] > rank[area] || (rank[target] == rank[area] && rank[area] != shared_rank)) {
        fail(FNR, "includes \"" inc "\": " target " may not be used from " area)
      }
    }
  }
}

!header { next }

# Macro definitions (and their continuation lines) are not scanned for braces.
{
  if (in_macro) { in_macro = ($0 ~ /\\$/); next }
  if ($0 ~ /^[ \t]*#/) { in_macro = ($0 ~ /\\$/); next }
}

{
  s = clean($0)
  if (s ~ /(^|[^A-Za-z0-9_])using[ \t]+namespace[ \t]/ && !(("using " FILENAME) in excepted)) {
    fail(FNR, "\"using namespace\" in a header")
  }
  while (match(s, /(inline[ \t]+)?namespace[ \t]*[A-Za-z0-9_:]*[ \t]*\{|[{}]/)) {
    tok = substr(s, RSTART, RLENGTH)
    s = substr(s, RSTART + RLENGTH)
    if (tok == "{") { depth++; continue }
    if (tok == "}") {
      if (nns > 0 && ns_depth[nns] == depth) nns--
      depth--
      continue
    }
    name = tok
    sub(/^(inline[ \t]+)?namespace[ \t]*/, "", name)
    sub(/[ \t]*\{$/, "", name)
    depth++
    outer = nns > 0 ? ns_full[nns] : ""
    full = name == "" ? outer : (outer == "" ? name : outer "::" name)
    nns++
    ns_depth[nns] = depth
    ns_full[nns] = full
    if (name == "") continue
    if (full != "tovarin" && substr(full, 1, 9) != "tovarin::") continue
    if (full == expected || full == expected "::detail" || full == expected "::testing") continue
    if (("namespace " FILENAME " " full) in excepted) continue
    fail(FNR, "declares namespace " full "; headers in this folder declare " expected)
  }
}

END { exit bad }
'; then
  status=1
fi
exit "$status"
