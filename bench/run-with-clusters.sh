#!/usr/bin/env bash
# Builds one benchmark (bench/build.sh), starts the throwaway test clusters in
# its build folder, runs the benchmark against them and stops them again:
#   bench/run-with-clusters.sh <target> [benchmark options...]
set -euo pipefail
target=$1
shift
. "$(dirname "$0")/build.sh"
kavlin_bench_build "$target"

state="$build/pgcluster"
trap 'bash "$root/tests/pg/cluster.sh" stop "$state"' EXIT
bash "$root/tests/pg/cluster.sh" start "$state"
"$build/bench/$target" --env "$state/env" "$@"
