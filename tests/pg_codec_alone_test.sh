#!/usr/bin/env bash
# The wire codec (message encoding and decoding) and the decoders' fuzz
# target compile with the standard library alone: no Boost header may be
# reached from them, directly or through another header of src/.
#
# Usage: pg_codec_alone_test.sh <c++ compiler> <src dir> <file>...
set -euo pipefail
cxx=$1 src=$2
shift 2
fail=0
for file in "$@"; do
  # -H lists every header the compile opens, one a line, dots for its depth.
  if ! heard=$("$cxx" -std=c++2b -fsyntax-only -H -I "$src" -x c++ "$file" 2>&1); then
    echo "$file does not compile on its own:"; printf '%s\n' "$heard"; fail=1; continue
  fi
  boost=$(printf '%s\n' "$heard" | grep -E '^\.+ .*/boost/' || true)
  if [ -n "$boost" ]; then
    echo "$file reaches Boost headers; the first of them, and what led there:"
    printf '%s\n' "$heard" | grep -E '^\.+ ' | awk '/\/boost\//{print; exit} {print}' | tail -n 8
    fail=1
  fi
done
exit $fail
