#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers in build/bench, starts the
# throwaway test clusters there and runs the client benchmark against them:
#   bench/run-pg.sh [--connects N] [--round-trips N] [--rows N] [--repeat N] [--threads N]
#                   [--only connect,simple,extended,stream]
# --threads 2 runs our side on a pool of two threads, as the program does.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
kavlin_install_packages

build="${KAVLIN_BENCH_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLIN_SANITIZE=OFF -DKAVLIN_BENCH=ON \
  -DKAVLIN_TESTS=OFF >/dev/null
cmake --build "$build" --target pg_bench

state="$build/pgcluster"
trap 'bash "$root/tests/pg/cluster.sh" stop "$state"' EXIT
bash "$root/tests/pg/cluster.sh" start "$state"
"$build/bench/pg_bench" --env "$state/env" "$@"
