# The 32-bit Windows program, cross-built with i686 mingw-w64.
#   make windows       build/windows/app/anc.exe (and the cross-built unit tests)
#   make test-wine     the Wine tests only (they are part of `make test` too)
#   make package-windows   build/windows/anc-windows-x86.zip: anc.exe, anc-room.exe
#                          (probe and predict) and README.txt
.PHONY: windows test-wine package-windows

windows: deps
	cmake --preset windows
	cmake --build --preset windows

test-wine: build
	ctest --preset release -L wine -j $(JOBS)

package-windows: windows
	cmake --build --preset windows --target package
