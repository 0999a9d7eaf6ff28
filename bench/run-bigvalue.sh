#!/usr/bin/env bash
# One large value, server error or notice against the real psql, on the
# throwaway clusters:
#   bench/run-bigvalue.sh [--kinds value,error,raise,notice] [--sizes 40,80,300] [--rounds N] [--tls 1]
exec bash "$(dirname "$0")/run-with-clusters.sh" bigvalue_bench "$@"
