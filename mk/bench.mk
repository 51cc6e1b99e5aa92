# make bench: the benchmarks, in the release build, which builds them too:
# the canceller per block against the plain loop and liquid-dsp's LMS
# equaliser on one core, with the ratios and the fraction of the bound of the
# arithmetic; then the same canceller benchmark in the 32-bit Windows build
# under Wine (skipped, saying so, without the cross compiler or Wine); then the
# sweep's wall time from one job up to every core.
#   make bench-windows   the Windows figures alone
.PHONY: bench bench-windows

bench: deps
	cmake --preset release
	cmake --build --preset release
	scripts/bench-canceller build/release
	scripts/bench-windows
	scripts/bench-sweep build/release/tools/anc-room

bench-windows: deps
	scripts/bench-windows
