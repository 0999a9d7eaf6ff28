#!/usr/bin/env bash
# Start to first frame against psql, and the idle cost (bench/start_bench.cpp),
# on the throwaway clusters:
#   bench/run-start.sh [--rounds N] [--idle-seconds S] [--only start,idle] [--under 'PROGRAM ARGS'] [--kavlin PATH]
exec bash "$(dirname "$0")/run-with-clusters.sh" start_bench "$@"
