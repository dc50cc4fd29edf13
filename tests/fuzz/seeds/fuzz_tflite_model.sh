#!/usr/bin/env bash
# Seeds of fuzz_tflite_model: the model builder's test models (valid
# per-operator models, probes and every refusal case).
set -euo pipefail
here=$(cd "$(dirname "$0")/../../.." && pwd)
out=$(mktemp -d)
/usr/bin/python3 "$here/tools/tflite/make_test_models.py" "$out" >/dev/null
find "$out" -name "*.tflite" -size -64k -exec cp {} "$1/" \;
rm -rf "$out"
