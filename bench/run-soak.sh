#!/usr/bin/env bash
# Resident memory over a long monitor run (bench/soak_bench.cpp), optimised
# build in build/bench (or $KAVLIN_BENCH_DIR); needs no database server:
#   bench/run-soak.sh [--databases N] [--minutes M] [--warmup-minutes W] [--sample-seconds S]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
kavlin_install_packages
build="${KAVLIN_BENCH_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLIN_SANITIZE=OFF -DKAVLIN_BENCH=ON \
  -DKAVLIN_TESTS=OFF >/dev/null
cmake --build "$build" --target soak_bench
exec "$build/bench/soak_bench" "$@"
