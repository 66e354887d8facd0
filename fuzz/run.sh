#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs each for FUZZ_SECONDS.
#   fuzz/run.sh [target...]       (default: every *_fuzz.cpp)
# Seeds: fuzz/corpus/<target>/ (committed). What a run learns goes to
# fuzz/corpus-run/<target>/ (ignored), crashes to build-fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${FUZZ_BUILD:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-60}
JOBS=${FUZZ_JOBS:-1}

cmake -S fuzz -B "$BUILD" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

mkdir -p "$BUILD/artifacts"
status=0
for t in "${targets[@]}"; do
  run="fuzz/corpus-run/$t"
  mkdir -p "$run"
  extra=()
  [ -f "fuzz/$t.dict" ] && extra+=(-dict="fuzz/$t.dict")
  # Job mode writes fuzz-N.log into the current folder: keep it in the build.
  [ "$JOBS" -gt 1 ] && extra+=(-jobs="$JOBS" -workers="$JOBS")
  echo "== $t: ${SECONDS_EACH}s"
  # detect_leaks stays on: a leak per input is a defect like any other.
  if ! ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1} \
       UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
       "$BUILD/$t" "${extra[@]}" -max_total_time="$SECONDS_EACH" -timeout=10 \
         -rss_limit_mb=4096 -print_final_stats=1 \
         -artifact_prefix="$BUILD/artifacts/$t-" "$run" "fuzz/corpus/$t" \
         2>"$BUILD/$t.log"; then
    echo "   FAILED: see $BUILD/$t.log and $BUILD/artifacts/"
    tail -40 "$BUILD/$t.log"
    status=1
  else
    grep -E '^stat::number_of_executed_units|^stat::new_units_added' "$BUILD/$t.log" \
      | sed 's/^/   /' || true
  fi
done
exit $status
