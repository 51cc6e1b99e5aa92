#!/usr/bin/env bash
# Installs the build into a scratch prefix and builds the Debian package from
# it, then checks what each holds: the two programs (and nothing else that runs),
# their man pages (gzip -9n, made from --help), the installed README (which
# names only installed things), the copyright file (Debian's machine-readable
# format), and the package's control fields, with dependencies computed from
# the binaries.
#
#   check_package.sh BUILD_DIR WORK_DIR PROJECT_VERSION MAN_PAGES
#
# The package's version is the project's (0.0.0 where it has none). MAN_PAGES
# is 1 where the build makes the man pages (help2man was found), else 0.
#
# Exits 77 (skipped) when dpkg-deb or dpkg-shlibdeps is missing.
set -euo pipefail

build=$1
work=$2
version=${3:-0.0.0}
man_pages=${4:-1}
source=$(cd "$(dirname "$0")/../.." && pwd)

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

# The files under a prefix, without it ("bin/anc ..."): the programs, the man
# pages where the build makes them, the README and the copyright file.
expected_files() { # PREFIX_IN_LIST
  local p=$1
  local list="./${p}bin/anc ./${p}bin/anc-room ./${p}share/doc/anc/README.md ./${p}share/doc/anc/copyright "
  if [ "$man_pages" = 1 ]; then
    list+="./${p}share/man/man1/anc-room.1.gz ./${p}share/man/man1/anc.1.gz "
  fi
  echo "$list"
}

# What the files other than the programs hold, under ROOT (a prefix or the
# unpacked package).
check_documents() { # WHERE ROOT
  local where=$1 root=$2
  local readme=$root/share/doc/anc/README.md
  cmp -s "$readme" "$source/docs/README.installed.md" ||
    fail "$where: the README is not docs/README.installed.md"
  grep -nE '(^|[^[:alnum:]_-])(scripts|build|docs|tools|tests)/' "$readme" &&
    fail "$where: the README names a path of the source tree (above), not an installed one"
  local copyright=$root/share/doc/anc/copyright
  head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$where: the copyright file's first line is not the format 1.0 line"
  for field in 'Upstream-Name: anc' 'Files: \*' 'Copyright: .+' 'License: .+'; do
    grep -Eqx "$field" "$copyright" || fail "$where: the copyright file has no '$field' line"
  done
  [ "$man_pages" = 1 ] || return 0
  local program page
  for program in anc anc-room; do
    page=$root/share/man/man1/$program.1.gz
    gzip -t "$page" 2>/dev/null || {
      fail "$where: $program.1.gz is not gzip"
      continue
    }
    # gzip -9n: no file name (flag bit 3) and no time stamp (bytes 4 to 7).
    read -r -a header < <(od -An -tu1 -N8 "$page")
    [ $((header[3] & 8)) -eq 0 ] || fail "$where: $program.1.gz keeps a file name (not gzip -n)"
    [ "${header[4]}${header[5]}${header[6]}${header[7]}" = 0000 ] ||
      fail "$where: $program.1.gz keeps a time stamp (not gzip -n)"
    zcat "$page" >"$work/$program.1"
    grep -q "^\.TH \"\?${program^^}\"\? \"\?1\"\?" "$work/$program.1" ||
      fail "$where: $program.1 has no .TH line of section 1"
  done
  # Each page carries what its program's --help says: anc's options, and each
  # command of anc-room with its own options.
  for option in backend capture playback version; do
    grep -qF -- "\\-\\-$option" "$work/anc.1" || fail "$where: anc.1 lacks --$option"
  done
  for command in live run process sweep merge predict probe room-ir; do
    grep -qx "\.SS \"anc-room $command\"" "$work/anc-room.1" ||
      fail "$where: anc-room.1 lacks the command $command"
  done
  grep -q -- '--delays LIST' "$work/anc-room.1" || fail "$where: anc-room.1 lacks sweep's --delays"
}

# cmake --install: PREFIX/bin, PREFIX/share/man/man1 and PREFIX/share/doc/anc.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
installed=$(cd "$prefix" && find . -type f | sort | tr '\n' ' ')
expect_equal "installed files" "$installed" "$(expected_files '')"
for program in anc anc-room; do
  [ -x "$prefix/bin/$program" ] || fail "$program is not executable"
done
"$prefix/bin/anc-room" --help >/dev/null || fail "the installed anc-room --help did not exit 0"
check_documents installed "$prefix"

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
# The README's Installing section names every package the .deb depends on.
installing=$(sed -n '/^## Installing/,/^## /p' "$source/README.md")
for library in $(sed 's/ ([^)]*)//g; s/,/ /g' <<<"$depends"); do
  grep -qF -- "$library" <<<"$installing" || fail "the README's Installing section does not name $library"
done

contents=$(dpkg-deb --contents "$deb" | awk '{ print $1, $6 }')
files=$(awk '$1 !~ /^d/ { print $2 }' <<<"$contents" | sort | tr '\n' ' ')
expect_equal "package files" "$files" "$(expected_files usr/)"
awk '$2 ~ /^\.\/usr\/bin\/./ && $1 != "-rwxr-xr-x" { bad = 1 } END { exit bad }' <<<"$contents" ||
  fail "a program in the package is not mode 755"
awk '$2 ~ /^\.\/usr\/share\/.*[^\/]$/ && $1 != "-rw-r--r--" { bad = 1 } END { exit bad }' <<<"$contents" ||
  fail "a document in the package is not mode 644"
dpkg-deb --contents "$deb" | awk '{ print $2 }' | grep -vqx 'root/root' && fail "files not owned by root"

# The packaged programs are the built ones, stripped.
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
check_documents package "$work/unpacked/usr"
"$work/unpacked/usr/bin/anc-room" --help >/dev/null || fail "the packaged anc-room --help did not exit 0"
if command -v file >/dev/null 2>&1; then
  file "$work/unpacked/usr/bin/anc" | grep -q 'not stripped' && fail "the packaged anc is not stripped"
fi

if [ "$failures" -gt 0 ]; then
  echo "package: $failures checks failed"
  exit 1
fi
echo "package: $(basename "$deb"): $(wc -c <"$deb") bytes, Depends: $depends; Recommends: $(field Recommends)"
