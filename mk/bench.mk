# make bench: the benchmarks, in a release build with them (the bench preset):
# the canceller per block against the plain loop and liquid-dsp's LMS
# equaliser on one core, with the ratios, then the sweep's wall time from one
# job up to every core.
.PHONY: bench

bench: deps
	cmake --preset bench
	cmake --build --preset bench
	scripts/bench-canceller build/bench
	scripts/bench-sweep build/bench/tools/room/anc-room
