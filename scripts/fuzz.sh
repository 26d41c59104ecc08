#!/usr/bin/env bash
# Coverage-guided fuzzing of the header reader, of opening arbitrary bytes as
# a file, of the writer (save then append of arbitrary tensor lists) and of
# reading arbitrary bytes as a safetensors file:
# builds the libFuzzer targets with clang, ASan and UBSan into build/fuzz,
# generates the seed corpora and runs each target in turn.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
#   SECONDS  run time of each target (default 60)
#   TARGET   header, open, write, safetensors (default: all four)
# The corpus found so far is kept in build/fuzz/corpus/TARGET and reused. A
# crash, leak, sanitizer report or timeout makes the script exit non-zero; the
# reproducer is in build/fuzz/artifacts/ and the log in build/fuzz/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(header open write safetensors)

bash scripts/install-debs.sh clang libclang-rt-14-dev libzstd-dev libxxhash-dev libssl-dev libicu-dev pkg-config

# cmake and ninja from the system, else from the project's venv.
if command -v cmake >/dev/null && command -v ninja >/dev/null; then
  cmake=cmake ninja=$(command -v ninja)
else
  [ -x .venv/bin/cmake ] && [ -x .venv/bin/ninja ] || bash scripts/setup.sh
  cmake=.venv/bin/cmake ninja=$PWD/.venv/bin/ninja
fi

# Warnings fail the gcc builds in CI; clang's -Wconversion also reports every
# change of signedness, which that gate does not cover.
unset QUILLSTORE_WERROR
build=build/fuzz
CC=clang CXX=clang++ "$cmake" -S . -B "$build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLSTORE_BUILD_MODULE=OFF \
  -DQUILLSTORE_BUILD_FUZZERS=ON >/dev/null
"$cmake" --build "$build" -j2 >/dev/null

rm -rf "$build/seeds"
"$build/fuzz_seeds" tests/data/header_json.jsonl "$build/seeds"
mkdir -p "$build/artifacts"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
status=0
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/seeds/$t"
  echo "fuzz: $t for ${seconds}s"
  # Opening a compressed file holds no more than its header declares (the target
  # skips declarations past 64 MiB), so its limit is set far below the 1.5 GiB its
  # bomb seeds would inflate to without that bound.
  rss=2048
  [ "$t" = open ] && rss=512
  if "$build/fuzz_$t" -max_total_time="$seconds" -max_len=65536 -timeout=30 \
      -rss_limit_mb=$rss -print_final_stats=1 -dict=tests/fuzz/quillstore.dict \
      -artifact_prefix="$build/artifacts/$t-" \
      "$build/corpus/$t" "$build/seeds/$t" >"$build/$t.log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$build/$t.log" || true
    grep -E '^#[0-9]+' "$build/$t.log" | tail -1
  else
    status=1
    echo "fuzz: $t FAILED, see $build/$t.log"
    grep -E 'ERROR|SUMMARY|artifact|runtime error' "$build/$t.log" | head -20
  fi
done
exit $status
