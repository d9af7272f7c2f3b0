# Entry points for newcomers and CI. `make run` starts the demo; `make test` is what CI runs.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 60
HTTP_ADDR ?= :9455
DONGLE_ADDR ?= 127.0.0.1:1502
# The Debian architecture of `make package`, `make test-cross` and `make smoke`: the native one,
# arm64 or armhf (cross-built, see cmake/toolchains/).
NATIVE_ARCH := $(shell dpkg --print-architecture 2>/dev/null || echo amd64)
ARCH ?= $(NATIVE_ARCH)
ifeq ($(ARCH),$(NATIVE_ARCH))
  # The native tests run in $(BUILD); the package build needs none of them.
  PACKAGE_FLAGS ?= -DBUILD_TESTING=OFF
  PACKAGE_DEPS := deps
else
  # The cross build carries the unit tests (CROSS_TESTS=OFF leaves them out), run under
  # qemu-user; the end-to-end, load and Prometheus tests run natively only.
  CROSS_TESTS ?= ON
  PACKAGE_FLAGS ?= -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/$(ARCH).cmake -DBUILD_TESTING=$(CROSS_TESTS)
  PACKAGE_DEPS := deps-cross
endif

.PHONY: deps deps-cross build run test test-asan test-tsan check-threads format check-format fuzz bench compare package test-cross smoke clean

deps:
	scripts/install-deps

deps-cross:
	scripts/install-deps --cross $(ARCH)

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

# Compiles the whole tree with clang's thread-safety analysis, its findings as errors: every
# field that a lock guards is touched only with that lock held. Nothing is run, so nothing is
# optimised either (the analysis runs in the front end).
check-threads: deps
	cmake -S . -B build-clang -G Ninja -DWARNINGS_AS_ERRORS=ON -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-Wthread-safety"
	cmake --build build-clang -j $(JOBS)

# The tree's C++ layout is .clang-format's: `make format` applies it, `make check-format` (CI)
# fails on any file that differs from it.
FORMAT_FILES = $(shell git ls-files '*.cpp' '*.h')
format: deps
	clang-format-14 -i $(FORMAT_FILES)

check-format: deps
	clang-format-14 --dry-run -Werror $(FORMAT_FILES)

# build-$(ARCH)/inverter-exporter_VERSION_$(ARCH).deb: the exporter, modbus_cli, the systemd
# units, the environment file, the man page and the examples. Its files carry the time of the
# commit (SOURCE_DATE_EPOCH), so two builds of one commit give the same bytes.
package: $(PACKAGE_DEPS)
	cmake -S . -B build-$(ARCH) -G Ninja -DWARNINGS_AS_ERRORS=ON $(PACKAGE_FLAGS)
	cmake --build build-$(ARCH) -j $(JOBS) --target package

# The cross build's unit tests, each run under qemu-user.
test-cross: package
	@test "$(ARCH)" != "$(NATIVE_ARCH)" || { echo "test-cross: give ARCH=arm64 or ARCH=armhf"; exit 2; }
	ctest --test-dir build-$(ARCH) --output-on-failure -j $(JOBS) --timeout 300

# The packaged binaries (under qemu-user when cross-built) against the native dongle_sim.
smoke: package $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target inverter_exporter modbus_cli dongle_sim
	tests/packaging/smoke_test.py build-$(ARCH) $(BUILD)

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
	rm -rf build build-asan build-tsan build-clang build-fuzz build-bench build-$(NATIVE_ARCH) build-arm64 build-armhf
