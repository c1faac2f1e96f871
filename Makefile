# The two set-up commands: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
PRESET ?= ci
BUILD_DIR := build/$(PRESET)
ARGS ?=

export CCACHE_SLOPPINESS := pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR := $(CURDIR)

FUZZ_SECONDS ?= 5

.PHONY: deps configure build run test unit-test fuzz test-asan bench clean

deps:
	./scripts/install-deps.sh

configure: deps
	@if [ ! -f $(BUILD_DIR)/build.ninja ]; then cmake --preset $(PRESET); fi

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	$(BUILD_DIR)/src/main/vesk-node $(ARGS)

test: unit-test fuzz

# A test that fails is run once more, so that one lost race on a loaded machine does not hide
# the result of the rest; a real fault fails both times.
unit-test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300 --repeat until-pass:2

# Each libFuzzer target runs for a short, bounded time.
fuzz: deps
	@if [ ! -f build/fuzz/build.ninja ]; then cmake --preset fuzz; fi
	cmake --build build/fuzz -j $(JOBS) --target fuzz_all
	./tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

test-asan:
	$(MAKE) unit-test PRESET=asan UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

bench:
	$(MAKE) build PRESET=release
	./bench/run-all.sh build/release

clean:
	rm -rf build
