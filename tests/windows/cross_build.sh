#!/usr/bin/env bash
# The Linux build and the Windows build (under Wine) compute the same samples:
# one fixed closed-loop run of the canceller and the console (canceller_trace)
# on each, compared value by value.
#
#   cross_build.sh SOURCE_DIR NATIVE_TRACE WINDOWS_TRACE_EXE
#
# Exact: every left and right sample of the 400 blocks, the step size after the
# keys, the frequency and the counters. With a tolerance: the weights and their
# last changes, because they carry the tone's sines, and the two C runtimes'
# sin differ in the last bit of some values (relative 1e-12 here; the samples
# themselves come out identical).
set -uo pipefail
src=$1
native=$2
windows=$3
command -v wine >/dev/null ||
  { echo "SKIPPED: wine is not installed (scripts/install-deps installs it)" >&2; exit 77; }
[ -f "$windows" ] || { echo "FAILED: $windows is missing: the windows preset was not built" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/anc-cross.XXXXXX") ||
  { echo "FAILED: cannot make a temporary folder in '${TMPDIR:-/tmp}'" >&2; exit 1; }
trap 'rm -rf "$work"' EXIT

"$native" "$work/linux.txt" >/dev/null || { echo "FAILED: the native run failed" >&2; exit 1; }
# Wine sees the Unix root as drive Z:.
"$src/scripts/wine-run" "$windows" "Z:${work//\//\\}\\windows.txt" >/dev/null ||
  { echo "FAILED: the run under Wine failed" >&2; exit 1; }
tr -d '\r' <"$work/windows.txt" >"$work/windows-lf.txt"

awk -v tolerance=1e-12 '
  function abs(v) { return v < 0 ? -v : v }
  NR == FNR { line[FNR] = $0; next }
  {
    n++
    if (!(FNR in line)) { print "FAILED: the Windows run wrote more lines"; bad = 1; exit }
    split(line[FNR], a, " ")
    if ($1 == "W") {
      for (i = 3; i <= 4; i++) {
        x = a[i] + 0; y = $i + 0; scale = abs(x) > abs(y) ? abs(x) : abs(y)
        if (x != y) { inexact++; if (abs(x - y) > tolerance * scale) { print "FAILED: weight line " FNR ": " line[FNR] " / " $0; bad = 1 } }
      }
    } else if ($0 != line[FNR]) {
      print "FAILED: line " FNR " differs:"; print "  linux:   " substr(line[FNR], 1, 160); print "  windows: " substr($0, 1, 160); bad = 1
    } else if ($1 == "B") { samples += NF - 2 }
  }
  END {
    if (n != length(line)) { print "FAILED: " length(line) " lines from Linux, " n " from Windows"; bad = 1 }
    printf "identical samples: %d; weight values not bit-identical: %d of %d (within %g)\n", samples, inexact, 2 * 128, tolerance
    exit bad
  }' "$work/linux.txt" "$work/windows-lf.txt"
