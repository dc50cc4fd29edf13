#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing),
# configures and builds (a job per processor, or CMAKE_BUILD_PARALLEL_LEVEL).
# Usage: scripts/setup.sh [--bench] [BUILD_DIR] [extra cmake args...]
# --bench also installs what the benchmarks compare against (OpenCV, FFTW,
# OpenBLAS)
# and builds the benchmark programs (bench/), so that no comparison is
# silently left out. --tools also installs what the model tools of tools/
# need (PyTorch, SciPy, OpenCV and Pillow for Python, tcmalloc for training,
# OpenBLAS, the BLAS the model recipes pin;
# CI does not). scripts/setup.sh --packages-only [--bench] [--tools] installs
# and stops there.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bench=0
tools=0
install_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --bench) bench=1 ;;
    --tools) tools=1 ;;
    --packages-only) install_only=1 ;;
    *) break ;;
  esac
  shift
done
build=${1:-"$here/build"}
shift || true

# clang, lld, ninja and ccache serve the sanitizer and fuzzer builds and CI;
# dpkg-dev (dpkg-shlibdeps) and file let CPack compute the .deb's Depends;
# python3-pil writes the fuzzers' picture seeds.
packages=(
  build-essential cmake pkg-config git dpkg-dev file
  libjpeg62-turbo-dev libpng-dev zlib1g-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev lld ninja-build ccache
  python3 python3-numpy python3-onnx python3-pil
  libflatbuffers-dev flatbuffers-compiler python3-flatbuffers
)
if [ "$bench" = 1 ]; then
  packages+=(libopencv-dev libfftw3-dev libbenchmark-dev libopenblas-dev)
  set -- "$@" -DZEVA_BUILD_BENCH=ON
fi
if [ "$tools" = 1 ]; then
  packages+=(python3-torch python3-scipy python3-opencv libtcmalloc-minimal4 libopenblas0-pthread)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
[ "$install_only" = 1 ] && exit 0

# ZEVA_CMAKE_ARGS adds configure options (CI: -DZEVA_WERROR=ON -DZEVA_BUILD_BENCH=ON).
# The build runs a job per processor; CMAKE_BUILD_PARALLEL_LEVEL=N caps it
# (a machine shared with others).
# shellcheck disable=SC2086
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "$@" ${ZEVA_CMAKE_ARGS:-}
cmake --build "$build" -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
