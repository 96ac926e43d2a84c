#!/usr/bin/env bash
# Builds the libFuzzer target for the three answer decoders with clang (ASan + UBSan) and runs it.
# Usage: tests/fuzz/run_decoders.sh [seconds=60] [extra libFuzzer flags...]
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev) and libfmt-dev. Not part of
# the default build.
set -euo pipefail
seconds="${1:-60}"
shift || true
source "$(dirname "$0")/common.sh"
mkdir -p "$out/decoder_corpus"
cp -n "$root"/tests/fuzz/decoder_corpus/* "$out/decoder_corpus/" 2>/dev/null || true
"$cxx" "${fuzz_flags[@]}" \
  "$root"/tests/fuzz/decoder_fuzz.cpp "$root"/engine/providers/answers.cpp \
  "$root"/engine/providers/decoding.cpp "$root"/engine/base/redaction.cpp \
  "$root"/engine/base/utf8.cpp -lfmt -o "$out/decoder_fuzz"
"$out/decoder_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -dict="$root/tests/fuzz/decoders.dict" "$@" "$out/decoder_corpus"
