# Thin front for CMake. `make demo` and `make test` work on a fresh Debian 12 machine.
BUILD ?= build
# The relay's unit tests under ASan and UBSan build here, apart from the main build.
ASAN_BUILD ?= build-asan
# The Linux ARM64 build, cross-compiled here; its tests run under qemu-user.
BUILD_ARM64 ?= build-arm64
QEMU_ARM64 = qemu-aarch64-static -L /
JOBS ?= $(shell nproc)
export KELVRA_FIXTURE_CACHE ?= $(HOME)/.cache/kelvra-run-fixtures

.PHONY: all deps build build-arm64 dist demo run test test-sanitize test-unit test-arm64 test-python test-e2e test-web test-fresh bench bench-web bench-vnc clean

all: build

deps:
	@bash scripts/install-deps.sh

# Every build compiles through ccache, whose cache lives outside the clone and is keyed
# by each compilation's input, flags and compiler: a CI run on a machine that has built
# before recompiles only what changed. One cache per build kind.
launchers = "-DCMAKE_C_COMPILER_LAUNCHER=$(subst $(eval) ,;,$(1))" "-DCMAKE_CXX_COMPILER_LAUNCHER=$(subst $(eval) ,;,$(1))"
ccache_for = env CCACHE_DIR=$(KELVRA_FIXTURE_CACHE)/ccache-$(1) CCACHE_BASEDIR=$(CURDIR) CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=2G ccache

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(call launchers,$(call ccache_for,x64))

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)


$(BUILD_ARM64)/build.ninja:
	cmake -S . -B $(BUILD_ARM64) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	  $(call launchers,$(call ccache_for,arm64))

build-arm64: deps $(BUILD_ARM64)/build.ninja
	cmake --build $(BUILD_ARM64) -j $(JOBS) --target kelvra-run

# The ARM64 build's unit tests and its offline first-run road, under qemu-user.
test-arm64: build-arm64
	cmake --build $(BUILD_ARM64) -j $(JOBS) --target unit_tests
	cd $(BUILD_ARM64) && ctest --output-on-failure -j $(JOBS)
	python3 scripts/demo.py --binary $(BUILD_ARM64)/kelvra-run --emulator "$(QEMU_ARM64)" --rate 0

# Both release binaries, named by platform, with their SHA-256 sums.
DIST ?= dist
dist: build build-arm64
	rm -rf $(DIST) && mkdir -p $(DIST)
	cp $(BUILD)/kelvra-run $(DIST)/kelvra-run-linux-x64
	cp $(BUILD_ARM64)/kelvra-run $(DIST)/kelvra-run-linux-arm64
	cd $(DIST) && sha256sum kelvra-run-linux-x64 kelvra-run-linux-arm64 > SHA256SUMS
	cat $(DIST)/SHA256SUMS

# The whole first-run road, offline, against a local mirror and package index.
demo: build
	python3 scripts/demo.py --binary $(BUILD)/kelvra-run

# Against the real pinned downloads (needs internet).
run: build
	$(BUILD)/kelvra-run $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-sanitize
	$(MAKE) --no-print-directory test-arm64
	python3 -m pytest -n auto tests/python -q
	python3 -m pytest -n auto tests/e2e -q
	$(MAKE) --no-print-directory test-web
	KELVRA_RUN=$(abspath $(BUILD))/kelvra-run bash tests/web/run.sh node bench/vnc_race.mjs --smoke
	KELVRA_RUN_BINARY=$(abspath $(BUILD))/kelvra-run python3 -m pytest tests/fresh -q

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DKELVRA_SANITIZE=ON \
	  $(call launchers,$(call ccache_for,sanitize))

# The relay's unit tests, then its churn of allocations racing their deletion a few
# times over, with ASan and UBSan: any report fails the run.
test-sanitize: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_BUILD)/turn_sanitized_tests --gtest_brief=1
	ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  $(ASAN_BUILD)/turn_sanitized_tests --gtest_brief=1 --gtest_filter='*AllocationsComeAndGo*' --gtest_repeat=10

test-unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The remote desktop server (Python) on its own; needs no build.
test-python: deps
	python3 -m pytest -n auto tests/python -q

test-e2e: build
	python3 -m pytest -n auto tests/e2e -q

# The web client: its pure logic under Node, then the pages in Chromium against the real
# server, inside a private network namespace (tests/web/run.sh).
test-web: build
	node --test tests/web/unit/
	KELVRA_RUN=$(abspath $(BUILD))/kelvra-run bash tests/web/run.sh

# The launcher alone in a minimal Debian chroot (needs root; see README).
test-fresh: build
	KELVRA_RUN_BINARY=$(abspath $(BUILD))/kelvra-run python3 -m pytest tests/fresh -q

bench: build
	bash bench/run.sh $(BUILD)

# The viewer's figures (pointer mapping, tap and key latency, link to first frame) with
# the server from bundle/ driving Xvfb desktops; needs no build.
bench-web: deps
	bash tests/web/run.sh node bench/web_viewer.mjs

# The remote desktop side by side with x11vnc + websockify + noVNC (about 5 minutes).
bench-vnc: build
	KELVRA_RUN=$(abspath $(BUILD))/kelvra-run bash tests/web/run.sh node bench/vnc_race.mjs $(ARGS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(BUILD_ARM64) $(DIST)
