#!/usr/bin/env bash
# scripts/check-levels against a small planted tree: it names every kind of
# fault with file, line and both units, and passes the same tree once mended.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
src=$tmp/src
mkdir -p "$src"/{low,mid,side,high,stray}

cat >"$src/CMakeLists.txt" <<'CMAKE'
# a comment naming kv_unit(stray LEVEL 9) is no declaration
kv_unit(low LEVEL 0 DEPS kv_asio)
kv_unit(mid LEVEL 1 DEPS kv_low)
kv_unit(side LEVEL 1 DEPS kv_low)
kv_unit(high LEVEL 2
        DEPS kv_mid kv_side)
CMAKE
printf '#include "low/b.h"\n#include "a_near.h"\n#include <vector>\n' >"$src/low/a.h"
printf '// ok\n' >"$src/low/b.h"
printf '#include "low/a.h"\n#include "high/h.h"\n  #  include "side/s.h"\n#include "nowhere/x.h"\n' >"$src/mid/m.cpp"
printf '#include "low/a.h"\n' >"$src/side/s.h"
printf '#include "mid/m.h"\n#include "low/a.h"\n' >"$src/high/h.cpp"
printf '// nothing\n' >"$src/stray/x.h"
printf '// nothing\n' >"$src/loose.cpp"

want="src/high/h.cpp:2: high includes low, which it does not declare as a dependency (DEPS kv_low)
src/loose.cpp: a file outside any unit folder
src/mid/m.cpp:2: mid (level 1) includes high (level 2), a higher level
src/mid/m.cpp:3: mid includes side, which it does not declare as a dependency (DEPS kv_side)
src/mid/m.cpp:4: mid includes \"nowhere/x.h\", which names no unit
src/stray/: a folder that is no declared unit (kv_unit in src/CMakeLists.txt)"

status=0
got=$(bash "$check" "$src") || status=$?
got=$(printf '%s\n' "$got" | LC_ALL=C sort)
fail=0
if [ "$status" -ne 1 ]; then echo "planted faults: exit status $status, want 1"; fail=1; fi
if [ "$got" != "$want" ]; then
  echo "planted faults: got"; printf '%s\n' "$got"; echo "want"; printf '%s\n' "$want"; fail=1
fi

# A declaration on a higher level and a missing level are faults of the table itself.
cat >"$src/CMakeLists.txt" <<'CMAKE'
kv_unit(low LEVEL 0 DEPS kv_mid)
kv_unit(mid LEVEL 1 DEPS kv_low)
kv_unit(side LEVEL one DEPS kv_low)
kv_unit(high DEPS kv_low)
CMAKE
rm -rf "$src/high" "$src/stray" "$src/loose.cpp"
printf '#include "low/a.h"\n' >"$src/mid/m.cpp"
want='src/CMakeLists.txt: low (level 0) declares mid (level 1), a higher level
src/CMakeLists.txt: side has level "one", not a whole number
src/CMakeLists.txt: high has no LEVEL'
status=0
got=$(bash "$check" "$src") || status=$?
if [ "$status" -ne 1 ] || [ "$got" != "$want" ]; then
  echo "table faults: exit status $status, got"; printf '%s\n' "$got"; echo "want"; printf '%s\n' "$want"; fail=1
fi

# Mended: every include allowed, and the check passes quietly.
cat >"$src/CMakeLists.txt" <<'CMAKE'
kv_unit(low LEVEL 0 DEPS kv_asio)
kv_unit(mid LEVEL 1 DEPS kv_low)
kv_unit(side LEVEL 1 DEPS kv_low)
CMAKE
status=0
got=$(bash "$check" "$src") || status=$?
if [ "$status" -ne 0 ] || [ -n "$got" ]; then
  echo "mended tree: exit status $status, output:"; printf '%s\n' "$got"; fail=1
fi
exit $fail
