# Entry points: `make run` builds an optimised server and starts it; `make test` builds the
# sanitizer build, runs the whole suite and then each fuzz target briefly; `make bench` runs
# the measurements; `make fuzz` runs each fuzz target for FUZZ_SECONDS.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
CMAKE_COMMON := -G Ninja -Wno-dev
# Fuzz targets: clang with libFuzzer, in a build folder of their own (the g++ builds above
# never see them). clang 16: Debian's default clang (14) lacks the built-in that the standard
# library's std::source_location needs.
FUZZ_DIR := build/fuzz
FUZZ_SECONDS ?= 600
FUZZ_CC ?= clang-16
FUZZ_CXX ?= clang++-16
# Seconds each target runs within `make test`.
TEST_FUZZ_SECONDS ?= 20

.PHONY: all bootstrap run build test test-build bench fuzz fuzz-build clean

all: build

bootstrap:
	@scripts/bootstrap

$(RELEASE_DIR)/build.ninja: | bootstrap
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DVELMORA_TESTS=OFF -DVELMORA_BIN_DIR=$(CURDIR)/bin

build: bootstrap $(RELEASE_DIR)/build.ninja
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target velmora-server

# The server runs from the repository: ./service_conf.toml, ./log4go.xml, ./logs and
# ./public/web are relative to the working directory; data lives under the base directory
# (the parent of bin/), that is here.
run: build
	./bin/velmora-server

$(TEST_DIR)/build.ninja: | bootstrap
	cmake -S . -B $(TEST_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELMORA_SANITIZE=ON -DVELMORA_BENCH=OFF

test-build: bootstrap $(TEST_DIR)/build.ninja
	cmake --build $(TEST_DIR) -j $(JOBS)

test: test-build
	cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) fuzz FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

$(FUZZ_DIR)/build.ninja: | bootstrap
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELMORA_FUZZ=ON -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF

fuzz-build: bootstrap $(FUZZ_DIR)/build.ninja
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz-targets

# Crashes go to build/fuzz/crashes/, logs to build/fuzz/logs/.
fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run $(FUZZ_DIR)

bench: build
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	bench/run-all

clean:
	rm -rf build bin
