#!/usr/bin/env bash
# Builds the Windows program and its unit tests with the windows preset (the
# i686 mingw-w64 cross build), for the tests that run them under Wine.
#
#   build-windows.sh SOURCE_DIR
set -uo pipefail
cd "$1" || exit 1
if ! command -v i686-w64-mingw32-g++-posix >/dev/null; then
  echo "SKIPPED: the i686 mingw-w64 cross compiler is not installed (scripts/install-deps installs it)" >&2
  exit 77
fi
cmake --preset windows >/dev/null && cmake --build --preset windows
