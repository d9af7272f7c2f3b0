# Entry points for newcomers and CI. `make run` starts the demo; `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
HTTP_ADDR ?= :9455
DONGLE_ADDR ?= 127.0.0.1:1502

.PHONY: deps build run test test-asan test-tsan fuzz bench compare package clean

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DWARNINGS_AS_ERRORS=ON $(CMAKE_FLAGS)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	scripts/run-demo $(BUILD) $(DONGLE_ADDR) $(HTTP_ADDR)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 300

test-asan:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug"

test-tsan:
	$(MAKE) test BUILD=build-tsan CMAKE_FLAGS="-DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug"

# A .deb with the exporter, modbus_cli, the systemd unit, its environment file, the man page and
# the examples.
package: build
	cmake --build $(BUILD) --target package

# Microbenchmarks (Google Benchmark) in a Release build.
bench: deps
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	build-bench/inverter_bench

# The exporter side by side with a minimal Go exporter and nginx, on loopback.
compare: bench
	bench/compare build-bench

# libFuzzer targets under clang, each for FUZZ_SECONDS.
fuzz: deps
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench
