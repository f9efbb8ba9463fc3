#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for SECONDS seconds (default
# 60), starting from its checked-in seeds. Crash inputs land in build-fuzz/artifacts/; copy them
# into the owning library's test/regressions/ folder so that the test suite keeps reading them.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/install-deps.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzzers
mkdir -p build-fuzz/artifacts
status=0
for target in build-fuzz/bin/*_fuzz; do
  [[ -x "$target" ]] || continue
  name=$(basename "$target")
  corpus=$(mktemp -d)
  for seeds in "fuzz/corpus/$name" "fuzz/corpus/${name%_fuzz}"; do
    if [[ -d "$seeds" ]]; then cp -r "$seeds/." "$corpus/"; fi
  done
  echo "-- $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="build-fuzz/artifacts/$name-" "$corpus" 2>"build-fuzz/$name.log"; then
    tail -n 40 "build-fuzz/$name.log"
    status=1
  else
    grep -E "stat::number_of_executed_units|Done" "build-fuzz/$name.log" | tail -n 2 || true
  fi
  rm -rf "$corpus"
done
exit $status
