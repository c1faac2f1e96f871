# The set-up commands: `make run`, `make test` and `make bench`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# The suite's build: the sanitizer build (ASan, UBSan, LSan), so every test run checks memory.
PRESET ?= asan
BUILD_DIR := build/$(PRESET)
ARGS ?=

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)
# A sanitizer report fails the test that caused it.
export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS ?= detect_leaks=1

FUZZ_SECONDS ?= 5

.PHONY: deps configure build run test unit-test fuzz test-asan bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the daemon, optimised.
run: deps
	@if [ ! -f build/release/build.ninja ]; then cmake --preset release; fi
	cmake --build build/release -j $(JOBS) --target vesk-node
	build/release/src/main/vesk-node $(ARGS)

test: unit-test fuzz

# A test that fails fails the run: no reruns.
unit-test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

# Each libFuzzer target runs for a short, bounded time.
fuzz: deps
	@if [ ! -f build/fuzz/build.ninja ]; then cmake --preset fuzz; fi
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	./tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

# The suite's build is already the sanitizer build; kept for those who call it by name.
test-asan:
	$(MAKE) unit-test PRESET=asan

bench: deps
	@if [ ! -f build/release/build.ninja ]; then cmake --preset release; fi
	cmake --build build/release -j $(JOBS)
	./bench/run-all.sh build/release

clean:
	rm -rf build
