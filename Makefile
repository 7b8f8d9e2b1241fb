# Entry points: `make run` builds an optimised server and starts it; `make test` builds the
# sanitizer build and runs the whole suite; `make bench` runs the measurements.
JOBS ?= $(shell nproc)
RELEASE_DIR := build/release
TEST_DIR := build/asan
CMAKE_COMMON := -G Ninja -Wno-dev

.PHONY: all bootstrap run build test test-build bench clean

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

bench: build
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	bench/run-all

clean:
	rm -rf build bin
