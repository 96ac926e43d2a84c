#!/usr/bin/env bash
# Builds the libFuzzer target for the three answer decoders with clang (ASan + UBSan) and runs it.
# Usage: tests/fuzz/run_decoders.sh [seconds=60] [extra libFuzzer flags...]
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev) and libfmt-dev. Not part of
# the default build.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
seconds="${1:-60}"
shift || true
cxx=""
for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16; do
  if command -v "$candidate" >/dev/null; then cxx="$candidate"; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "no clang++ found; install clang-16 and libclang-rt-16-dev" >&2
  exit 2
fi
out="$root/build/fuzz"
mkdir -p "$out/decoder_corpus"
cp -n "$root"/tests/fuzz/decoder_corpus/* "$out/decoder_corpus/" 2>/dev/null || true
# libstdc++ 12 enables <expected> only when __cpp_concepts says 202002; clang 16 implements what
# it needs (conditionally trivial special members) but still reports 201907.
"$cxx" -std=c++2b -g -O1 -Wno-builtin-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root" \
  "$root"/tests/fuzz/decoder_fuzz.cpp "$root"/engine/providers/answers.cpp \
  "$root"/engine/providers/decoding.cpp "$root"/engine/base/redaction.cpp \
  "$root"/engine/base/utf8.cpp -lfmt -o "$out/decoder_fuzz"
"$out/decoder_fuzz" -max_total_time="$seconds" -max_len=8192 \
  -dict="$root/tests/fuzz/decoders.dict" "$@" "$out/decoder_corpus"
