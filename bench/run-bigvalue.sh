#!/usr/bin/env bash
# One large value (select repeat('x', N)) against the real psql, on the
# throwaway clusters:
#   bench/run-bigvalue.sh [--sizes 40,80,300] [--rounds N]
exec bash "$(dirname "$0")/run-with-clusters.sh" bigvalue_bench "$@"
