#!/usr/bin/env bash
# Builds one benchmark optimised and without sanitizers in build/bench (or
# $KAVLIN_BENCH_DIR), starts the throwaway test clusters there, runs the
# benchmark against them and stops them again:
#   bench/run-with-clusters.sh <target> [benchmark options...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
target=$1
shift
. "$root/scripts/packages.sh"
kavlin_install_packages

build="${KAVLIN_BENCH_DIR:-$root/build/bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKAVLIN_SANITIZE=OFF -DKAVLIN_BENCH=ON \
  -DKAVLIN_TESTS=OFF >/dev/null
cmake --build "$build" --target "$target"

state="$build/pgcluster"
trap 'bash "$root/tests/pg/cluster.sh" stop "$state"' EXIT
bash "$root/tests/pg/cluster.sh" start "$state"
"$build/bench/$target" --env "$state/env" "$@"
