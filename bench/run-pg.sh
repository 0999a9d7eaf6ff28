#!/usr/bin/env bash
# The client benchmark against the throwaway test clusters:
#   bench/run-pg.sh [--connects N] [--round-trips N] [--rows N] [--repeat N] [--threads N]
#                   [--only connect,simple,extended,stream]
# --threads 2 runs our side on a pool of two threads, as the program does.
exec bash "$(dirname "$0")/run-with-clusters.sh" pg_bench "$@"
