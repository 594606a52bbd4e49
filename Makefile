# Thin front for CMake. `make demo` and `make test` work on a fresh Debian 12 machine.
BUILD ?= build
# The Linux ARM64 build, cross-compiled here; its tests run under qemu-user.
BUILD_ARM64 ?= build-arm64
QEMU_ARM64 = qemu-aarch64-static -L /
JOBS ?= $(shell nproc)
export KELVRA_FIXTURE_CACHE ?= $(HOME)/.cache/kelvra-run-fixtures

.PHONY: all deps build build-arm64 dist demo run test test-unit test-arm64 test-python test-e2e test-web test-fresh bench bench-web clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The cross build compiles through ccache, whose cache lives outside the clone and is
# keyed by each compilation's input, flags and compiler: a CI run that changed little
# recompiles little.
ARM64_CCACHE = env CCACHE_DIR=$(KELVRA_FIXTURE_CACHE)/ccache-arm64 CCACHE_BASEDIR=$(CURDIR) CCACHE_MAXSIZE=2G ccache

$(BUILD_ARM64)/build.ninja:
	cmake -S . -B $(BUILD_ARM64) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake) \
	  "-DCMAKE_C_COMPILER_LAUNCHER=$(subst $(eval) ,;,$(ARM64_CCACHE))" \
	  "-DCMAKE_CXX_COMPILER_LAUNCHER=$(subst $(eval) ,;,$(ARM64_CCACHE))"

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
	$(MAKE) --no-print-directory test-arm64
	python3 -m pytest -n auto tests/python -q
	python3 -m pytest -n auto tests/e2e -q
	$(MAKE) --no-print-directory test-web
	bash scripts/test-fresh.sh $(BUILD)/kelvra-run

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

# The launcher alone in a minimal Debian chroot (slow; see README).
test-fresh: build
	bash scripts/test-fresh.sh $(BUILD)/kelvra-run

bench: build
	bash bench/run.sh $(BUILD)

bench-web: build
	bash tests/web/run.sh node bench/web_viewer.mjs

clean:
	rm -rf $(BUILD) $(BUILD_ARM64) $(DIST)
