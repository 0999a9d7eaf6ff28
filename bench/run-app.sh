#!/usr/bin/env bash
# The whole program against psql (bench/app_bench.cpp), on the throwaway clusters.
exec bash "$(dirname "$0")/run-with-clusters.sh" app_bench "$@"
