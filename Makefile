# Thin wrapper over CMake; the build folder is build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run gui test bench clean

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	cd $(BUILD) && ./morvalend

gui: build
	cd $(BUILD) && ./morvalen

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	scripts/install-deps.sh --bench
	$(MAKE) build
	bench/run-all.sh $(BUILD)

clean:
	rm -rf $(BUILD)
