#!/usr/bin/env bash
# Builds the libFuzzer target for the workflow JSON reader with clang (ASan + UBSan) and runs it.
# Usage: tests/fuzz/run.sh [seconds=60] [extra libFuzzer flags...]
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev). Not part of the default build.
set -euo pipefail
seconds="${1:-60}"
shift || true
source "$(dirname "$0")/common.sh"
mkdir -p "$out/corpus"
cp -n "$root"/tests/fuzz/corpus/* "$out/corpus/" 2>/dev/null || true
"$cxx" "${fuzz_flags[@]}" "$root"/tests/fuzz/workflow_ir_fuzz.cpp "$root"/engine/ir/*.cpp "$root"/engine/base/utf8.cpp \
  -o "$out/workflow_ir_fuzz"
"$out/workflow_ir_fuzz" -max_total_time="$seconds" -max_len=4096 \
  -dict="$root/tests/fuzz/workflow_ir.dict" "$@" "$out/corpus"
