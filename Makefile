# Thin wrapper over CMake; the build folder is build/.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# The live folder of `make run`: its settings, pages and logs outlive
# `make clean`.
RUN_DIR ?= run

.PHONY: all deps configure build run gui test bench clean deb deb-check service-check

all: build

deps:
	scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DMORVALEN_TESTS=ON -DMORVALEN_GUI=ON -DMORVALEN_BENCH=ON \
	  $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what running needs: the build tools and libraries, morvalend and its
# pages (no tests, benchmarks, window or npm tools). A first run gets a
# settings file that anyone can use at once (web port 8080, channel lobby);
# an existing file is never touched.
run:
	scripts/install-deps.sh --run
	cmake -S . -B $(BUILD) -G Ninja -DMORVALEN_TESTS=OFF -DMORVALEN_GUI=OFF -DMORVALEN_BENCH=OFF \
	  $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target morvalend morvalenctl share_pages
	scripts/run.sh $(BUILD) $(RUN_DIR)

gui: build
	cd $(BUILD) && ./morvalen

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	scripts/install-deps.sh --bench
	$(MAKE) build
	bench/run-all.sh $(BUILD)

# Build products only: the live folder of `make run` stays.
clean:
	rm -rf $(BUILD)

# ---- Debian packages ----------------------------------------------------------
# Built as Debian builds: prefix /usr, dpkg-buildflags' hardened flags, only
# the two programs (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY keeps cpack from
# building the tests). The packages land in build-deb/.
DEB_BUILD = build-deb
DEB_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all
deb: deps
	cmake -S . -B $(DEB_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_INSTALL_PREFIX=/usr \
	  -DMORVALEN_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
	  -DCMAKE_CXX_FLAGS="$$($(DEB_FLAGS) dpkg-buildflags --get CXXFLAGS) $$($(DEB_FLAGS) dpkg-buildflags --get CPPFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$$($(DEB_FLAGS) dpkg-buildflags --get LDFLAGS)"
	cmake --build $(DEB_BUILD) -j $(JOBS) --target morvalend morvalenctl morvalen man_pages package_docs
	rm -f $(DEB_BUILD)/*.deb
	cd $(DEB_BUILD) && cpack -G DEB

# The packages' file lists, dependencies and lintian (CI).
deb-check: deb
	tests/service/deb_check.sh $(DEB_BUILD)

# The server package under a real systemd in a throwaway container, with the
# end-to-end tests run inside the unit's sandbox (CI; root only).
service-check: deb build
	tests/service/systemd_boot_check.sh $(DEB_BUILD) $(BUILD)

# ---- Reliability: fuzzing, sanitizer builds, soak ---------------------------
# Each has a build folder of its own; none of them is part of `make test`.
FUZZ_SECONDS ?= 60
SAN_CXX ?= clang++
SAN_CMAKE = -G Ninja -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DMORVALEN_GUI=OFF -DMORVALEN_BENCH=OFF
ASAN_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
# The whole suite by default; TSAN_TESTS='RoomLog|Listener' narrows it.
TSAN_TESTS ?=

.PHONY: fuzz sanitize tsan soak

fuzz:
	scripts/install-deps.sh --fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run.sh

# Reports go to files (the daemon's stderr is a test's temp file); any
# report fails the run even when every test passed. A leak that a
# suppression covers writes nothing (print_suppressions=0): its note alone
# would count as a report.
sanitize:
	scripts/install-deps.sh --fuzz
	cmake -S . -B build-asan $(SAN_CMAKE) -DCMAKE_CXX_FLAGS="$(ASAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
	cmake --build build-asan -j $(JOBS)
	rm -rf build-asan/sanitizer-logs && mkdir -p build-asan/sanitizer-logs
	cd build-asan && rc=0; \
	  ASAN_OPTIONS=log_path=$(CURDIR)/build-asan/sanitizer-logs/asan:detect_leaks=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/support/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=log_path=$(CURDIR)/build-asan/sanitizer-logs/ubsan:print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) || rc=1; \
	  if ls sanitizer-logs/* >/dev/null 2>&1; then cat sanitizer-logs/*; rc=1; fi; exit $$rc

tsan:
	scripts/install-deps.sh --fuzz
	cmake -S . -B build-tsan $(SAN_CMAKE) -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
	cmake --build build-tsan -j $(JOBS)
	rm -rf build-tsan/sanitizer-logs && mkdir -p build-tsan/sanitizer-logs
	cd build-tsan && rc=0; \
	  TSAN_OPTIONS=log_path=$(CURDIR)/build-tsan/sanitizer-logs/tsan:halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/support/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)') || rc=1; \
	  if ls sanitizer-logs/* >/dev/null 2>&1; then cat sanitizer-logs/*; rc=1; fi; exit $$rc

# About two minutes; SOAK_ARGS=--quick for a small run.
SOAK_ARGS ?=
soak:
	scripts/install-deps.sh
	cmake -S . -B build-soak -G Ninja -DMORVALEN_GUI=OFF -DMORVALEN_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Release
	cmake --build build-soak -j $(JOBS) --target morvalend
	python3 tests/soak/soak.py --daemon build-soak/morvalend $(SOAK_ARGS)
