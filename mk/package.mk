# make package: the Debian package of the release build (cmake/package-debian.cmake),
# build/release/anc_VERSION_ARCH.deb. make install PREFIX=DIR: the programs, their
# man pages, the README and the copyright file under DIR (default /usr/local); it
# builds only those (the target anc-installable), not the tests.
.PHONY: package install
PREFIX ?= /usr/local

package: build
	cmake --build --preset release --target package

install: deps
	cmake --preset release
	cmake --build --preset release --target anc-installable
	cmake --install build/release --prefix $(PREFIX) --component anc
