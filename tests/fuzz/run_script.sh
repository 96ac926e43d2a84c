#!/usr/bin/env bash
# Builds the libFuzzer target for workflow script evaluation with clang (ASan + UBSan) and runs it.
# Usage: tests/fuzz/run_script.sh [seconds=60] [extra libFuzzer flags...]
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev) and liblua5.4-dev. Not part of
# the default build. The seeds are the examples and the scripts of the mutation test.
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
corpus="$out/script_corpus"
mkdir -p "$corpus"
cp -n "$root"/examples/*.quorvel "$corpus/" 2>/dev/null || true
# Tokens the mutator splices in: syntax, hostile calls, metamethods, the builders' names.
cat > "$out/script.dict" <<'DICT'
"while true do end"
"pcall("
"xpcall("
"error("
"load("
"string.dump("
"loadfile(FUZZ_DIR .. '/bin.lua')"
"dofile(FUZZ_DIR .. '/text.lua')"
"require('bin')"
"require('text')"
"coroutine.wrap("
"coroutine.yield()"
"setmetatable({}, {__gc = function() "
"__index"
"__close"
" <close> "
"collectgarbage()"
"os.exit("
"quorvel.workflow{"
".task("
".input("
".plugin("
"__tasks__"
"__inputs__"
"depends_on = {"
"function() "
" end"
"\x1bLua"
DICT
# libstdc++ 12 enables <expected> only when __cpp_concepts says 202002; clang 16 implements what
# it needs (conditionally trivial special members) but still reports 201907.
"$cxx" -std=c++2b -g -O1 -Wno-builtin-macro-redefined -D__cpp_concepts=202002L \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" $(pkg-config --cflags lua5.4-c++) \
  "$root"/tests/fuzz/script_fuzz.cpp "$root"/engine/compiler/extract.cpp \
  "$root"/engine/compiler/script_env.cpp "$root"/engine/ir/*.cpp "$root"/engine/base/utf8.cpp \
  $(pkg-config --libs lua5.4-c++) -o "$out/script_fuzz"
# A hang is a finding: every evaluation must end within its instruction budget.
QUORVEL_SCRIPT_SEEDS="$corpus" "$out/script_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -dict="$out/script.dict" "$@" "$corpus"
