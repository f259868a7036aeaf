#!/usr/bin/env bash
# Builds the scan-file reader's libFuzzer target with clang and runs it.
#   bash tests/fuzz/run.sh [seconds]      (default 60; FUZZ_JOBS=n for parallel workers)
# Findings are written to build/fuzz/artifacts; the working corpus grows in
# build/fuzz/corpus, seeded from tests/fuzz/corpus.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
secs="${1:-60}"
jobs="${FUZZ_JOBS:-1}"
out="$root/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts" "$out/generated"
cxx="${CLANGXX:-clang++}"
command -v "$cxx" >/dev/null || { echo "fuzz: $cxx not found" >&2; exit 1; }
[ -f "$out/generated/km_version.hpp" ] ||
  printf '#pragma once\n#define KM_VERSION "0.0.0"\n#define KM_COMMIT "0000000"\n' >"$out/generated/km_version.hpp"

bin="$out/scan_decode_fuzz"
srcs=("$root/tests/fuzz/scan_decode_fuzz.cpp" "$root"/src/inventory/*.cpp "$root"/src/base/*.cpp)
if [ ! -x "$bin" ] || [ -n "$(find "${srcs[@]}" "$root"/src/inventory/*.hpp "$root"/src/base/*.hpp \
      "$root/tests/fuzz/compat/expected" -newer "$bin" 2>/dev/null)" ]; then
  echo "fuzz: building $bin"
  # clang 14 cannot compile libstdc++ 12's <expected>; compat/ holds a stand-in.
  "$cxx" -std=c++2b -isystem "$root/tests/fuzz/compat" -O1 -g -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root/src" -I"$out/generated" "${srcs[@]}" -lboost_json -lfmt -lcrypto -lz -o "$bin"
fi

echo "fuzz: running for ${secs}s with $jobs job(s)"
args=(-max_total_time="$secs" -max_len=65536 -rss_limit_mb=4096 -timeout=20
      -artifact_prefix="$out/artifacts/" "$out/corpus" "$root/tests/fuzz/corpus")
if [ "$jobs" -gt 1 ]; then
  args=(-jobs="$jobs" -workers="$jobs" "${args[@]}")
fi
cd "$out"
"$bin" "${args[@]}"
