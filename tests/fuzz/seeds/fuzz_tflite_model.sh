#!/usr/bin/env bash
# Seeds of fuzz_tflite_model: the model builder's test models (valid
# per-operator models, probes and every refusal case).
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/zeva-tflite-seeds.XXXXXX")
# The folder goes however the script ends: a signal's exit runs the EXIT trap.
trap 'rm -rf "$out"' EXIT
# shellcheck disable=SC2064  # the status is that of each signal
for sig in HUP INT TERM; do trap "exit $((128 + $(kill -l $sig)))" $sig; done
/usr/bin/python3 "$here/tools/tflite/make_test_models.py" "$out" >/dev/null
find "$out" -name "*.tflite" -size -64k -exec cp -t "$1" {} +
