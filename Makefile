# The front door. Every target installs what is missing, then drives a CMake preset.
#   make test        every test (unit, real sound stack, Wine), release build
#   make test-asan   the tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan   the threaded tests under ThreadSanitizer
.PHONY: deps build test test-asan test-tsan format format-check clean

# As many test jobs as the machine has cores (taskset's too); a real-time test
# takes three of them (tests/CMakeLists.txt).
JOBS ?= $(shell nproc)

deps:
	@scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

test: build
	ctest --preset release -j $(JOBS)

test-asan: deps
	cmake --preset debug-asan
	cmake --build --preset debug-asan
	ctest --preset debug-asan -j $(JOBS)

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan -j $(JOBS)

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

# Each area adds its own targets here (run, demo, windows, bench, soak, ...).
include $(wildcard mk/*.mk)
