#!/usr/bin/env bash
# Builds the libFuzzer targets in tests/fuzz/ in the AddressSanitizer +
# UndefinedBehaviorSanitizer tree (clang, `cmake --preset asan`: build-asan,
# the same tree that runs the suite under those sanitizers) and runs each for
# FUZZ_SECONDS (60 by default). Seeds come from tests/fuzz/seeds/NAME/ and
# from the script tests/fuzz/seeds/NAME.sh, when present. A finding is
# reported with the end of its log (build-asan/NAME.log; the input is kept
# as build-asan/crash-...) and makes the script exit non-zero. The build
# and the fuzzers side by side run a job per processor unless
# CMAKE_BUILD_PARALLEL_LEVEL caps them (FUZZ_JOBS caps the fuzzers alone).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
shopt -s nullglob
targets=("$here"/tests/fuzz/fuzz_*.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }

# clang and its runtimes come with the other build packages.
bash "$here/scripts/setup.sh" --packages-only

build="$here/build-asan"
(cd "$here" && cmake --preset asan >/dev/null)
names=()
for src in "${targets[@]}"; do names+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target "${names[@]}" >/dev/null

# One target per processor (FUZZ_JOBS) at a time; the committed corpus (tests/fuzz/corpus)
# and the seeds are read, new inputs go to the build folder's corpus.
fuzz_one() {
  local name=$1 corpus="$build/corpus/$1" seeds=()
  mkdir -p "$corpus"
  [ -d "$here/tests/fuzz/corpus/$name" ] && seeds+=("$here/tests/fuzz/corpus/$name")
  [ -d "$here/tests/fuzz/seeds/$name" ] && seeds+=("$here/tests/fuzz/seeds/$name")
  if [ -x "$here/tests/fuzz/seeds/$name.sh" ] && ! "$here/tests/fuzz/seeds/$name.sh" "$corpus"; then
    echo "$name: its seed script failed"; return 1
  fi
  if (cd "$build" && "$build/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 \
        "$corpus" "${seeds[@]}" >"$build/$name.log" 2>&1); then
    echo "fuzzed $name for ${seconds}s: $(tail -n 1 "$build/$name.log")"
  else
    echo "FINDING in $name:"; tail -n 40 "$build/$name.log"; return 1
  fi
}
export -f fuzz_one; export build here seconds
printf '%s\n' "${names[@]}" | xargs -P "${FUZZ_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}" -I{} bash -c 'fuzz_one {}'
echo "fuzzers: no findings"
