#!/usr/bin/env bash
# Builds the libFuzzer target for workflow script evaluation with clang (ASan + UBSan) and runs it.
# Usage: tests/fuzz/run_script.sh [seconds=60] [extra libFuzzer flags...]
# Needs clang with libFuzzer (Debian: clang-16 libclang-rt-16-dev) and liblua5.4-dev. Not part of
# the default build. The seeds are the examples and the scripts of the mutation test.
set -euo pipefail
seconds="${1:-60}"
shift || true
source "$(dirname "$0")/common.sh"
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
"$cxx" "${fuzz_flags[@]}" $(pkg-config --cflags lua5.4-c++) \
  "$root"/tests/fuzz/script_fuzz.cpp "$root"/engine/compiler/extract.cpp \
  "$root"/engine/compiler/script_env.cpp "$root"/engine/ir/*.cpp "$root"/engine/base/utf8.cpp \
  $(pkg-config --libs lua5.4-c++) -o "$out/script_fuzz"
# A hang is a finding: every evaluation must end within its instruction budget.
QUORVEL_SCRIPT_SEEDS="$corpus" "$out/script_fuzz" -max_total_time="$seconds" -max_len=4096 -timeout=20 -rss_limit_mb=2048 \
  -dict="$out/script.dict" "$@" "$corpus"
