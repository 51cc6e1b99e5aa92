# The long soak (ten minutes of `anc` on a private PulseAudio null sink, part of
# it with every core busy), which `make test` leaves out.
.PHONY: soak fuzz-long

soak: build
	ctest --test-dir build/release -L soak --output-on-failure

# Ten minutes of fuzzing on every core (FUZZ_SECONDS, FUZZ_JOBS to change).
FUZZ_SECONDS ?= 600
fuzz-long: deps
	scripts/fuzz long $(FUZZ_SECONDS) $(FUZZ_JOBS)
