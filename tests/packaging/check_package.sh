#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package from
# it, then checks what each holds: the two programs (and nothing else that runs),
# the README, and the package's control fields, with dependencies computed
# from the binaries.
#
#   check_package.sh BUILD_DIR WORK_DIR PROJECT_VERSION
#
# The package's version is the project's (0.0.0 where it has none).
#
# Exits 77 (skipped) when dpkg-deb or dpkg-shlibdeps is missing.
set -euo pipefail

build=$1
work=$2
version=${3:-0.0.0}

for tool in dpkg-deb dpkg-shlibdeps cpack; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "package: SKIPPED: $tool not installed"
    exit 77
  }
done

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_equal() { # WHAT ACTUAL EXPECTED
  [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
}

rm -rf "$work"
mkdir -p "$work"

# cmake --install: PREFIX/bin and PREFIX/share/doc/anc.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expect_equal "installed files" "$installed" "./bin/anc ./bin/anc-room ./share/doc/anc/README.md "
for program in anc anc-room; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not executable"
done
"$prefix/bin/anc-room" --help >/dev/null || fail "the installed anc-room --help did not exit 0"
cmp -s "$prefix/share/doc/anc/README.md" "$(dirname "$0")/../../README.md" ||
  fail "the installed README is not the source tree's"

# The package, as `make package` builds it.
(cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  fail "cpack failed"
  exit 1
}
arch=$(dpkg --print-architecture)
deb=$work/package/anc_${version}_${arch}.deb
[ -f "$deb" ] || {
  ls "$work/package"
  fail "no $deb"
  exit 1
}
dpkg-deb --info "$deb" >"$work/info.txt"
field() { dpkg-deb --field "$deb" "$1"; }
expect_equal Package "$(field Package)" anc
expect_equal Version "$(field Version)" "$version"
expect_equal Architecture "$(field Architecture)" "$arch"
expect_equal Section "$(field Section)" sound
expect_equal Recommends "$(field Recommends)" gnuplot
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"
depends=$(field Depends)
echo "Depends: $depends"
# Computed from the binaries: ALSA for anc, libsndfile for anc-room, and the
# C and C++ runtimes, each with a minimum version.
for library in libasound2 libsndfile1 libc6 libstdc++6; do
  grep -Eq "(^|, )${library//+/\\+} \(>= [^)]+\)" <<<"$depends" || fail "Depends lacks $library (>= ...)"
done
grep -q gnuplot <<<"$depends" && fail "gnuplot is a dependency, not a recommendation"

contents=$(dpkg-deb --contents "$deb" | awk '{ print $1, $6 }')
files=$(awk '$1 !~ /^d/ { print $2 }' <<<"$contents" | sort | tr '\n' ' ')
expect_equal "package files" "$files" "./usr/bin/anc ./usr/bin/anc-room ./usr/share/doc/anc/README.md "
awk '$2 ~ /^\.\/usr\/bin\/./ && $1 != "-rwxr-xr-x" { bad = 1 } END { exit bad }' <<<"$contents" ||
  fail "a program in the package is not mode 755"
dpkg-deb --contents "$deb" | awk '{ print $2 }' | grep -vqx 'root/root' && fail "files not owned by root"

# The packaged programs are the built ones, stripped.
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
"$work/unpacked/usr/bin/anc-room" --help >/dev/null || fail "the packaged anc-room --help did not exit 0"
if command -v file >/dev/null 2>&1; then
  file "$work/unpacked/usr/bin/anc" | grep -q 'not stripped' && fail "the packaged anc is not stripped"
fi

if [ "$failures" -gt 0 ]; then
  echo "package: $failures checks failed"
  exit 1
fi
echo "package: $(basename "$deb"): $(wc -c <"$deb") bytes, Depends: $depends; Recommends: $(field Recommends)"
