#!/usr/bin/env bash
# Builds every fuzz target with clang in its own build directory, writes the
# seeds, and runs each named target (default: all) for SECONDS (default 5).
# Findings land in $FUZZ_BUILD/fuzz-findings/<target>/, the growing corpora
# in $FUZZ_BUILD/fuzz-corpus/<target>/.
#   scripts/fuzz.sh 600                ten minutes per target, one after another
#   scripts/fuzz.sh 60 graph cache     only those two
#   FUZZ_PARALLEL=1 scripts/fuzz.sh 1800   every target at once, at the lowest priority
# Targets: cache (fur cache files), graph (graph descriptions, evaluated),
# obj (furlo-cache's OBJ meshes and guides), ptc (point clouds), exr, tif, png.
set -euo pipefail

seconds="${1:-5}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(cache graph obj ptc exr tif png)
build="${FUZZ_BUILD:-build-fuzz}"
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFURLO_FUZZ=ON \
    -DFURLO_BUILD_TESTS=OFF -DFURLO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target furlo_fuzz

corpus="$build/fuzz-corpus"
"$build/external/imageIO/fuzz/furlo_fuzz_seeds" "$corpus"
"$build/external/geometry/fuzz/furlo_fuzz_cache_seeds" "$corpus/cache"
"$build/external/ptc/fuzz/furlo_fuzz_ptc_seeds" "$corpus/ptc"
"$build/src/utils/fuzz/furlo_fuzz_obj_seeds" "$corpus/obj"
mkdir -p "$corpus/graph"
cp examples/*.xml "$corpus/graph/"

# The binary of a target and the options it runs with. Inputs are kept
# small: each is a whole file the reader opens, or a graph that is evaluated.
binary() {
    case "$1" in
        cache) echo "$build/external/geometry/fuzz/furlo_fuzz_cache" ;;
        ptc) echo "$build/external/ptc/fuzz/furlo_fuzz_ptc" ;;
        obj | graph) echo "$build/src/utils/fuzz/furlo_fuzz_$1" ;;
        exr | tif | png) echo "$build/external/imageIO/fuzz/furlo_fuzz_$1" ;;
        *) echo "unknown fuzz target $1" >&2; return 1 ;;
    esac
}
options() {
    case "$1" in
        # libhdf5 mallocs what a damaged header claims (4 GiB seen): that is
        # the library's, and the resident memory limit still applies.
        cache) echo "-max_len=65536 -malloc_limit_mb=65536" ;;
        graph) echo "-max_len=4096 -dict=src/utils/fuzz/graph.dict" ;;
        obj | ptc) echo "-max_len=4096" ;;
        *) echo "" ;;
    esac
}

run() {
    local target="$1" findings="$build/fuzz-findings/$1"
    mkdir -p "$findings"
    # shellcheck disable=SC2046
    $prefix "$(binary "$target")" $(options "$target") -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus/$target"
}

for target in "${targets[@]}"; do binary "$target" >/dev/null; done
mkdir -p "$build/fuzz-findings"
if [ -n "${FUZZ_PARALLEL:-}" ]; then
    prefix="nice -n 19"
    for target in "${targets[@]}"; do
        echo "Fuzzing $target for $seconds s, output in $build/fuzz-findings/$target.log"
        run "$target" >"$build/fuzz-findings/$target.log" 2>&1 &
    done
    failed=0
    for job in $(jobs -p); do wait "$job" || failed=1; done
    exit $failed
fi
prefix=""
for target in "${targets[@]}"; do
    echo "Fuzzing $target for $seconds s"
    run "$target"
done
