# The front door. Every target installs what is missing, then drives a CMake preset.
#   make test        every test (unit, real sound stack, Wine), release build
#   make test-asan   the tests under AddressSanitizer + UndefinedBehaviorSanitizer
#   make test-tsan   the threaded tests under ThreadSanitizer
.PHONY: deps build test test-asan test-tsan format format-check clean

deps:
	@scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release

test: build
	ctest --preset release

test-asan: deps
	cmake --preset debug-asan
	cmake --build --preset debug-asan
	ctest --preset debug-asan

test-tsan: deps
	cmake --preset tsan
	cmake --build --preset tsan
	ctest --preset tsan

format: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build

# Each area adds its own targets here (run, demo, windows, bench, soak, ...).
include $(wildcard mk/*.mk)
