# Thin front over CMake/Ninja. `make run` and `make test` are the whole set-up.
BUILD_DIR ?= build
ASAN_DIR  ?= build-asan
JOBS      ?= $(shell nproc)
PORT      ?= 36869
PREFIX    ?= /usr/local
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps deps-build build build-asan test test-run test-fast test-asan run install bench clean format

all: build

# Every package: building, the tests, the demo, the benchmarks.
deps:
	@bash scripts/install-deps.sh

# Only what building and running the programs need (`make install`).
deps-build:
	@bash scripts/install-deps.sh build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

# DEPS= skips the package check (`make test` runs it once, as a phase of its own).
DEPS ?= deps

build: $(DEPS) $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The sanitizer build is compiled with clang: it compiles the test programs
# in about two thirds of GCC's time, and a second compiler's warnings come
# with it. The optimised build, the one that is installed, stays with GCC.
ASAN_CC  ?= clang
ASAN_CXX ?= clang++
$(ASAN_DIR)/build.ninja:
	CC=$(ASAN_CC) CXX=$(ASAN_CXX) cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVA_SANITIZE=ON -DTOLVA_BUILD_BENCH=OFF

build-asan: $(DEPS) $(ASAN_DIR)/build.ninja
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Every test, then every test again under AddressSanitizer + UBSan; at the
# end, how long each phase took (also when one failed).
SUBMAKE = $(MAKE) --no-print-directory DEPS=
test:
	@bash scripts/phases.sh \
	  "deps"             "$(MAKE) --no-print-directory deps" \
	  "build"            "$(SUBMAKE) build" \
	  "build-asan"       "$(SUBMAKE) build-asan" \
	  "core includes"    "bash scripts/check-core-includes.sh" \
	  "S3 peer install"  "bash scripts/install-s3-peer.sh $(BUILD_DIR) $(ASAN_DIR)" \
	  "tests"            "$(SUBMAKE) test-run" \
	  "tests under ASan" "$(SUBMAKE) test-asan"

test-run:
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The tests of an existing ASan build. UBSan suppresses nothing here; the GUI
# tests, which load WebKit, have options of their own (tests/CMakeLists.txt).
test-asan:
	cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	  ctest --output-on-failure -j $(JOBS)

test-fast: build
	bash scripts/install-s3-peer.sh $(BUILD_DIR)
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The window when a display is there, else the headless server; both with
# the fake remote server and the demo home (scripts/run.sh says more).
run: build
	bash scripts/run.sh $(BUILD_DIR) $(PORT)

# The installed program finds its bundle under the prefix it was configured
# with, so it is built for PREFIX in a build folder of its own (the everyday
# build keeps its own prefix, and an install run as root leaves nothing of
# root's in it). DESTDIR is honoured (staged installs). It installs only the
# packages that building and running need, none of the tests' toolchain.
INSTALL_BUILD_DIR ?= build-install
install: deps-build
	cmake -S . -B $(INSTALL_BUILD_DIR) -G Ninja $(CMAKE_FLAGS) \
	  -DCMAKE_INSTALL_PREFIX="$(PREFIX)" -DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCH=OFF
	cmake --build $(INSTALL_BUILD_DIR) -j $(JOBS) --target tolva tolva-server
	cmake --install $(INSTALL_BUILD_DIR)

bench: build
	bash bench/run-all.sh $(BUILD_DIR)

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(INSTALL_BUILD_DIR)
