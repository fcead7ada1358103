#!/usr/bin/env bash
# Tests of check_layers.sh: the real tree passes; a copy of it with one
# planted violation fails and names the file; what the rules allow passes.
# Usage: scripts/check_layers_test.sh <repository>
set -uo pipefail

repo=$(cd "${1:-$(dirname "$0")/..}" && pwd)
check="$repo/scripts/check_layers.sh"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

report() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}

# run_case <name> <file> <text to append to the file> <expectation>
# expectation: "ok", or a text the output must contain (the check must fail).
run_case() {
  local name=$1 file=$2 text=$3 want=$4
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  cp -r "$repo/src" "$scratch/tree/src"
  mkdir -p "$(dirname "$scratch/tree/$file")"
  printf '%s\n' "$text" >>"$scratch/tree/$file"
  local out rc
  out=$(bash "$check" "$scratch/tree" 2>&1)
  rc=$?
  if [ "$want" = ok ]; then
    [ "$rc" -eq 0 ] || report "$name: want success, got exit $rc: $out"
  else
    [ "$rc" -eq 1 ] || report "$name: want exit 1, got $rc: $out"
    [[ "$out" == *"$want"* ]] || report "$name: want output containing [$want], got: $out"
  fi
}

# The real tree.
if ! out=$(bash "$check" "$repo" 2>&1); then
  report "the real tree: $out"
fi

cases=(
  # name | file | appended text | expectation
  "foundation includes storage|src/foundation/crypto/crypto.cpp|#include \"storage/db.hpp\"|src/foundation/crypto/crypto.cpp:"
  "common includes foundation|src/common/text.hpp|#include \"foundation/logging/logging.hpp\"|includes \"foundation/logging/logging.hpp\""
  "net includes platform (one rank)|src/net/http.cpp|#include \"platform/files.hpp\"|src/net/http.cpp:"
  "platform includes net (one rank)|src/platform/files.cpp|#include \"net/http.hpp\"|includes \"net/http.hpp\""
  "storage includes app|src/storage/db.cpp|#include \"app/runner.hpp\"|src/storage/db.cpp:"
  "a domain area includes app|src/llm/router.cpp|#include \"app/runner.hpp\"|src/llm/router.cpp:1:"
  "an area outside the order|src/newarea/thing.cpp|int x;|\"newarea\" is not in the layer order"
  "a header declares another folder's namespace|src/storage/planted.hpp|namespace tovarin::net { class Request; }|src/storage/planted.hpp:1: declares namespace tovarin::net"
  "a nested block makes a namespace with no folder|src/storage/planted.hpp|"$'namespace tovarin::storage {\nnamespace rows {\n}\n}'"|declares namespace tovarin::storage::rows"
  "a foundation header in the area's name|src/foundation/crypto/planted.hpp|namespace tovarin::foundation::crypto {}|declares namespace tovarin::foundation::crypto"
  "using namespace in a header|src/storage/planted.hpp|using namespace std::chrono_literals;|src/storage/planted.hpp:1: \"using namespace\""
  "a domain area includes another|src/chat/turn.cpp|#include \"llm/router.hpp\"|ok"
  "app includes storage and common|src/app/planted.cpp|"$'#include "storage/db.hpp"\n#include "common/error.hpp"'"|ok"
  "using namespace in a source file|src/storage/planted.cpp|using namespace std::chrono_literals;|ok"
  "detail, testing, anonymous, aliases, library namespaces|src/storage/planted.hpp|"$'namespace re2 { class RE2; }\nnamespace tovarin::storage::detail { struct A; }\nnamespace tovarin::storage {\nnamespace fs = std::filesystem;\nnamespace {\n}\nnamespace testing {\n}\n}'"|ok"
  "the shell includes a service area|shell/planted.cpp|#include \"storage/db.hpp\"|shell/planted.cpp:1: includes \"storage/db.hpp\""
  "a backend area includes the shell|src/app/planted.cpp|#include \"shell/spawn.hpp\"|shell may not be used from app"
  "a shell header declares another namespace|shell/planted.hpp|namespace tovarin::platform {}|shell/planted.hpp:1: declares namespace tovarin::platform"
  "the shell uses common and platform|shell/testing/planted.hpp|"$'#include "common/error.hpp"\n#include "platform/procs.hpp"\nnamespace tovarin::shell::testing {}'"|ok"
  # A brace inside a text, a comment or a macro does not close the block:
  # were it counted, "rows" would be read as a top-level library namespace.
  "braces in texts, comments and macros|src/storage/planted.hpp|"$'namespace tovarin::storage {\n#define CLOSE_ALL } \\\n  }\nconst char* a = "}"; char b = \'}\'; /* } */ // }\n/* a block\n   comment } */\nnamespace rows {\n}\n}'"|src/storage/planted.hpp:7: declares namespace tovarin::storage::rows"
)

for c in "${cases[@]}"; do
  # The appended text may span lines: split on the bars, not on lines.
  name=${c%%|*}
  rest=${c#*|}
  file=${rest%%|*}
  rest=${rest#*|}
  want=${rest##*|}
  text=${rest%|*}
  run_case "$name" "$file" "$text" "$want"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check_layers: all cases passed"
