# Entry points. `make test` is what CI runs: set-up, build, the whole suite, then the same suite
# under AddressSanitizer and UndefinedBehaviorSanitizer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all build check sanitize test clean

all: build

build:
	scripts/setup.sh build

check: build
	cd build && $(CTEST)

sanitize:
	scripts/setup.sh build-asan -DTRV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

test: check sanitize

clean:
	rm -rf build build-asan build-fuzz
