# Sourced by the web benchmarks: builds the backend and the fakes optimised
# in build-bench (as scripts/bench.sh does) unless TOVARIN_SHELL_BIN and
# TOVARIN_FAKES_BIN name programs already built, and exports their paths.
dir=build-bench
if [ -z "${TOVARIN_SHELL_BIN:-}" ] || [ -z "${TOVARIN_FAKES_BIN:-}" ]; then
  jobs=${TOVARIN_JOBS:-$(nproc)}
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTOVARIN_BUILD_TESTS=ON -DTOVARIN_BUILD_BENCH=ON >/dev/null
  cmake --build "$dir" -j "$jobs" --target tovarin-shell tovarin_fakes
  export TOVARIN_SHELL_BIN=$PWD/$dir/src/app/tovarin-shell
  export TOVARIN_FAKES_BIN=$PWD/$dir/tests/fixtures/tovarin_fakes
  export TOVARIN_WEB_ARTIFACTS=${TOVARIN_WEB_ARTIFACTS:-$PWD/$dir/web-artifacts}
fi
