#!/usr/bin/env bash
# Builds the benchmarks optimised and without sanitizers in build/bench, starts the
# throwaway test clusters there and runs the request benchmark against them:
#   bench/run-query.sh [--requests N] [--repeat N] [--threads N]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/packages.sh"
kavlin_install_packages

build="$root/build/bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLIN_SANITIZE=OFF -DKAVLIN_BENCH=ON \
  -DKAVLIN_TESTS=OFF >/dev/null
cmake --build "$build" --target query_bench

state="$build/pgcluster"
trap 'bash "$root/tests/pg/cluster.sh" stop "$state"' EXIT
bash "$root/tests/pg/cluster.sh" start "$state"
"$build/bench/query_bench" --env "$state/env" "$@"
