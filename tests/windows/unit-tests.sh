#!/usr/bin/env bash
# The cross-built unit tests, each program run under Wine in a prefix of its own
# (the windows preset's ctest uses scripts/wine-run as the emulator).
#
#   unit-tests.sh WINDOWS_BUILD_DIR
set -uo pipefail
build=$1
for tool in wine wineboot wineserver; do
  command -v "$tool" >/dev/null ||
    { echo "SKIPPED: $tool is not installed (scripts/install-deps installs it)" >&2; exit 77; }
done
[ -f "$build/CTestTestfile.cmake" ] || { echo "FAILED: $build was not built" >&2; exit 1; }
ctest --test-dir "$build" --output-on-failure --no-tests=error -j 4
