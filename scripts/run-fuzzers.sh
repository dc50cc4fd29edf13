#!/usr/bin/env bash
# Builds the libFuzzer targets in tests/fuzz/ with clang and runs each for
# FUZZ_SECONDS (60 by default). Seeds come from tests/fuzz/seeds/NAME/ when
# present. Exits non-zero on the first finding.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
shopt -s nullglob
targets=("$here"/tests/fuzz/*.cpp)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }

if ! command -v clang++ >/dev/null || ! dpkg-query -W -f='${Status}' libclang-rt-14-dev 2>/dev/null | grep -q "ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq clang libclang-rt-14-dev
fi

build="$here/build-fuzz"
CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEVA_BUILD_TESTS=OFF -DZEVA_BUILD_FUZZERS=ON \
  -DCMAKE_C_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined" >/dev/null
for src in "${targets[@]}"; do
  name=$(basename "$src" .cpp)
  cmake --build "$build" -j"$(nproc)" --target "$name" >/dev/null
  corpus="$build/corpus/$name"; mkdir -p "$corpus"
  seeds=()
  [ -d "$here/tests/fuzz/seeds/$name" ] && seeds=("$here/tests/fuzz/seeds/$name")
  [ -x "$here/tests/fuzz/seeds/$name.sh" ] && "$here/tests/fuzz/seeds/$name.sh" "$corpus"
  echo "fuzzing $name for ${seconds}s"
  "$build/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=0 "$corpus" "${seeds[@]}" 2>&1 | tail -n 3
done
echo "fuzzers: no findings"
