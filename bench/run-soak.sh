#!/usr/bin/env bash
# Resident memory over a long monitor run (bench/soak_bench.cpp); needs no
# database server:
#   bench/run-soak.sh [--databases N] [--minutes M] [--warmup-minutes W] [--sample-seconds S]
set -euo pipefail
. "$(dirname "$0")/build.sh"
kavlin_bench_build soak_bench
exec "$build/bench/soak_bench" "$@"
