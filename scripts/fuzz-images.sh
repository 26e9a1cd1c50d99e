#!/usr/bin/env bash
# Builds the fuzz targets of the image readers with clang in their own build
# directory, writes their seed images, and runs each target for SECONDS
# (default 5). Findings land in $FUZZ_BUILD/fuzz-findings/<format>/.
#   scripts/fuzz-images.sh 600     ten minutes per reader
set -euo pipefail

seconds="${1:-5}"
build="${FUZZ_BUILD:-build-fuzz}"
cd "$(dirname "$0")/.."

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFURLO_FUZZ=ON \
    -DFURLO_BUILD_TESTS=OFF -DFURLO_BUILD_BENCH=OFF
cmake --build "$build" -j "${JOBS:-$(nproc)}" --target furlo_fuzz

fuzz="$build/external/imageIO/fuzz"
"$fuzz/furlo_fuzz_seeds" "$build/fuzz-corpus"
for format in exr tif png; do
    mkdir -p "$build/fuzz-findings/$format"
    echo "Fuzzing the $format reader for $seconds s"
    "$fuzz/furlo_fuzz_$format" -max_total_time="$seconds" -timeout=30 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-findings/$format/" "$build/fuzz-corpus/$format"
done
