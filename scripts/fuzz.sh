#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs
# each for SECONDS (default 60), FUZZ_JOBS at a time (default 2), starting from the seeds in
# fuzz/corpus/<target>/. Exits non-zero when any target crashes, leaks or trips a sanitizer;
# the reproducer and the log stay in the build folder. Extra arguments after SECONDS go to
# every fuzzer (e.g. -max_len=4096). FUZZ_TARGETS limits the run to the named targets.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
shift || true
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${FUZZ_JOBS:-2}

if ! command -v clang++ >/dev/null; then
    echo "clang++ not found, installing clang" >&2
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo=sudo
    $sudo apt-get update -q && $sudo apt-get install -y -q clang
fi

cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DMD_FUZZ=ON -DMD_TESTS=OFF -DMD_BENCH=OFF -DMD_GUI=OFF ${FUZZ_CMAKE_ARGS:-} >/dev/null
cmake --build "$BUILD_DIR" -j"${FUZZ_BUILD_JOBS:-$(nproc)}"

targets=()
for source in fuzz/Fuzz*.cpp; do
    stem=$(basename "$source" .cpp)
    name=$(echo "${stem#Fuzz}" | tr '[:upper:]' '[:lower:]')
    if [ -n "${FUZZ_TARGETS:-}" ] && ! [[ " $FUZZ_TARGETS " == *" $name "* ]]; then continue; fi
    targets+=("$name")
done

run_one() {
    local name=$1
    shift
    local work="$BUILD_DIR/fuzz-runs/$name"
    mkdir -p "$work/corpus" "$work/artifacts"
    # The seeds are copied: new inputs found go to the build folder, not to the sources.
    if [ -d "fuzz/corpus/$name" ]; then cp -n fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true; fi
    ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1} \
    UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:suppressions=$PWD/fuzz/ubsan.supp} \
        "$BUILD_DIR/fuzz/fuzz_$name" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -timeout=25 \
        -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" "$work/corpus" >"$work/log.txt" 2>&1
}

failed=()
pids=()
names=()
wait_one() {
    local pid=${pids[0]} name=${names[0]}
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
    local work="$BUILD_DIR/fuzz-runs/$name"
    if wait "$pid"; then
        local runs
        runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/log.txt" | grep -o '[0-9]*$' || echo "?")
        echo "fuzz_$name: ok, $runs executions in ${SECONDS_EACH} s"
    else
        echo "fuzz_$name: FAILED, see $work/log.txt and $work/artifacts/" >&2
        grep -m3 -E 'ERROR|SUMMARY|runtime error' "$work/log.txt" >&2 || true
        failed+=("$name")
    fi
}

for name in "${targets[@]}"; do
    run_one "$name" "$@" &
    pids+=("$!")
    names+=("$name")
    if [ "${#pids[@]}" -ge "$JOBS" ]; then wait_one; fi
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done

if [ "${#failed[@]}" -gt 0 ]; then
    echo "failed: ${failed[*]}" >&2
    exit 1
fi
echo "all ${#targets[@]} fuzz targets ran clean"
