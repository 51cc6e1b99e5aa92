# make package: the Debian package of the release build (cmake/package-debian.cmake),
# build/release/anc_VERSION_ARCH.deb. make install PREFIX=DIR: the programs and
# the README under DIR (default /usr/local).
.PHONY: package install
PREFIX ?= /usr/local

package: build
	cmake --build --preset release --target package

install: build
	cmake --install build/release --prefix $(PREFIX)
