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

$(BUILD_ARM64)/build.ninja:
	cmake -S . -B $(BUILD_ARM64) -G Ninja -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_TOOLCHAIN_FILE=$(abspath cmake/aarch64-linux-gnu.cmake)

build-arm64: deps $(BUILD_ARM64)/build.ninja
	cmake --build $(BUILD_ARM64) -j $(JOBS) --target kelvra-run

# The whole first-run road, offline, against a local mirror and package index.
demo: build
	python3 scripts/demo.py --binary $(BUILD)/kelvra-run

# Against the real pinned downloads (needs internet).
run: build
	$(BUILD)/kelvra-run $(ARGS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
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
	rm -rf $(BUILD)
