#!/usr/bin/env bash
# The request and hand-off benchmark against the throwaway test clusters:
#   bench/run-query.sh [--requests N] [--rounds N]
#                      [--side all | a comma list of handed,libpq,pipeline,libpq-handed,thread,handoff,spawned]
exec bash "$(dirname "$0")/run-with-clusters.sh" query_bench "$@"
