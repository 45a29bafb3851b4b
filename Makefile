# Entry points. `make test` is what CI runs: set-up, build, the suite, then the suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, then a short run of every fuzz target.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# clang unless CC/CXX name another compiler: it builds this tree in about half the time gcc takes,
# and the sanitizer build needs it for the fuzz targets it also holds.
ifeq ($(origin CC),default)
CC = clang
endif
ifeq ($(origin CXX),default)
CXX = clang++
endif
export CC CXX
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all build check sanitize test format format-check clean fuzz fuzz-build fuzz-smoke fuzz-smoke-run fuzz-coverage bench demo install

all: build

build:
	JOBS=$(JOBS) scripts/setup.sh build

# The libraries alone under PREFIX: headers, the two static libraries, the CMake package and the
# pkg-config file, built in build-install without the tests, benchmarks, examples or work counters.
PREFIX ?= /usr/local
install:
	JOBS=$(JOBS) scripts/setup.sh build-install -DTRV_TESTS=OFF -DTRV_BENCH=OFF -DTRV_EXAMPLES=OFF \
	  -DTRV_WORK_COUNTERS=OFF
	cmake --install build-install --prefix '$(subst ','\'',$(PREFIX))'

check: build
	cd build && $(CTEST)

# The sanitizer build also holds the fuzz targets, so `make test` smoke-runs them from it rather
# than from a third build of the tree.
sanitize:
	JOBS=$(JOBS) scripts/setup.sh build-asan -DTRV_SANITIZE=ON -DTRV_FUZZ=ON -DCMAKE_BUILD_TYPE=Debug \
	  -DTRV_BENCH=OFF -DTRV_EXAMPLES=OFF
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 $(CTEST)

# Every test runs alone (one process each) in the sanitizer build and, in the plain build, within
# its whole unit program (`whole.unit_<area>`, label `whole`); `make check` runs both ways.
test:
	scripts/setup.sh --packages
	JOBS=$(JOBS) scripts/format.sh --check
	$(MAKE) build
	cd build && $(CTEST) -LE alone
	$(MAKE) sanitize
	$(MAKE) fuzz-smoke-run FUZZ_BUILD=build-asan

# The sources are laid out by .clang-format with clang-format 14: `make format` formats them,
# `make format-check` (the first step of `make test`, before anything is built) names the files
# that differ.
format:
	JOBS=$(JOBS) scripts/format.sh

format-check:
	JOBS=$(JOBS) scripts/format.sh --check

# The main job end to end (examples/cades_demo.cpp): sign FILE (default README.md) as CAdES-X Long
# Type 1 against the local services, write build-demo/demo/<name>.sig (or OUT), verify it, print
# what was found. FILE is passed as one argument whatever characters it holds.
FILE ?= README.md
demo:
	JOBS=$(JOBS) scripts/demo.sh '$(subst ','\'',$(FILE))'

# Benchmarks of the release build beside raw OpenSSL (bench/); figures only, nothing is asserted.
bench: build
	for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b" || exit 1; done

# libFuzzer targets (clang): `make fuzz FUZZ_SECONDS=600` runs the decoder targets from the
# seed corpus in fuzz/corpus with the target's dictionary fuzz/<target>.dict, keeping what it finds
# in $(FUZZ_BUILD)/corpus; crashes are written as $(FUZZ_BUILD)/crash-*. `make fuzz-smoke` runs it
# for a few seconds (part of `make test`), with the same dictionaries, so that a target without one,
# or a dictionary libFuzzer cannot read, fails there.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_SMOKE_SECONDS ?= 5
FUZZ_TARGETS = asn1_decode_fuzz asn1_value_fuzz msg_decode_fuzz revocation_fuzz tsp_decode_fuzz ocsp_decode_fuzz xmldoc_fuzz cades_refs_fuzz xml_layer_fuzz xades_sign_fuzz tsp_rfc3161_fuzz enhance_parse_fuzz cades_verify_fuzz tsp_stamp_fuzz tsp_tsa_name_fuzz xades_verify_fuzz cades_unsigned_fuzz xades_unsigned_fuzz

fuzz-build:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DTRV_FUZZ=ON -DTRV_TESTS=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)

fuzz: fuzz-build
	for t in $(FUZZ_TARGETS); do \
	  mkdir -p $(FUZZ_BUILD)/corpus/$$t && \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 -dict=fuzz/$$t.dict \
	    -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus/$$t fuzz/corpus || exit 1; \
	done

fuzz-smoke: fuzz-build
	$(MAKE) fuzz-smoke-run

fuzz-smoke-run:
	rm -rf $(FUZZ_BUILD)/smoke && mkdir -p $(FUZZ_BUILD)/smoke
	for t in $(FUZZ_TARGETS); do \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SMOKE_SECONDS) -dict=fuzz/$$t.dict \
	    -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/smoke fuzz/corpus || exit 1; \
	done

# Line and function coverage of one target's own sources from the seeds alone and after
# FUZZ_SECONDS from them (scripts/fuzz_coverage.sh, clang source-based coverage in build-fuzzcov):
# `make fuzz-coverage TARGET=msg_decode_fuzz`.
TARGET ?= msg_decode_fuzz
fuzz-coverage:
	JOBS=$(JOBS) scripts/fuzz_coverage.sh $(TARGET) $(FUZZ_SECONDS)

clean:
	rm -rf build build-asan build-install $(FUZZ_BUILD) build-fuzzcov
