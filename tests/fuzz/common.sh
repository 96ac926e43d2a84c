# Sourced by the fuzz runners: sets root, seconds (the first argument, 60 by default, shifted
# off the caller's arguments by the caller), cxx (a clang++ with libFuzzer) and out, and
# fuzz_flags, the compile flags every target shares.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cxx=""
for candidate in clang++ clang++-19 clang++-18 clang++-17 clang++-16; do
  if command -v "$candidate" >/dev/null; then cxx="$candidate"; break; fi
done
if [[ -z "$cxx" ]]; then
  echo "no clang++ found; install clang-16 and libclang-rt-16-dev" >&2
  exit 2
fi
out="$root/build/fuzz"
mkdir -p "$out"
# libstdc++ 12 enables <expected> only when __cpp_concepts says 202002; clang 16 implements what
# it needs (conditionally trivial special members) but still reports 201907.
fuzz_flags=(-std=c++2b -g -O1 -Wno-builtin-macro-redefined -D__cpp_concepts=202002L
            -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -I"$root")
