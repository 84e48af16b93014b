#!/usr/bin/env bash
# Builds the wheel, saying so first and showing its progress thinned to one
# compile line per tenth, with every warning and error; the whole log goes to
# a file, whose end is shown when the build fails.
#   tools/build_wheel.sh PYTHON OUTDIR LOG [extra pip wheel arguments...]
set -uo pipefail
py=$1 out=$2 log=$3
shift 3
mkdir -p "$(dirname "$log")"
rm -rf "$out"
echo "building the wheel into $out: about a minute from scratch, seconds after small changes (whole log: $log)"
PYTHONUNBUFFERED=1 "$py" -m pip wheel -v --no-build-isolation --no-deps -w "$out" "$@" . 2>&1 | tee "$log" |
  awk '/^ *\*\*\* / || / warning: | error: |CMake Error|FAILED/ { print; fflush(); next }
       match($0, /\[[0-9]+\/[0-9]+\]/) { split(substr($0, RSTART + 1, RLENGTH - 2), n, "/");
         if (n[2] > 0 && int(10 * n[1] / n[2]) > shown) { shown = int(10 * n[1] / n[2]); print; fflush() } }'
status=${PIPESTATUS[0]}
if [ "$status" != 0 ]; then
  echo "the wheel build failed; the end of $log:"
  tail -n 40 "$log"
  exit "$status"
fi
