#!/usr/bin/env bash
# The request benchmark against the throwaway test clusters:
#   bench/run-query.sh [--requests N] [--rounds N] [--threads N]
exec bash "$(dirname "$0")/run-with-clusters.sh" query_bench "$@"
