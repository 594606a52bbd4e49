# Thin front for CMake. `make demo` and `make test` work on a fresh Debian 12 machine.
BUILD ?= build
JOBS ?= $(shell nproc)
export KELVRA_FIXTURE_CACHE ?= $(HOME)/.cache/kelvra-run-fixtures

.PHONY: all deps build demo run test test-unit test-python test-e2e test-web test-fresh bench bench-web bench-vnc clean

all: build

deps:
	@bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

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
	KELVRA_RUN=$(abspath $(BUILD))/kelvra-run bash tests/web/run.sh node bench/vnc_race.mjs --smoke
	KELVRA_RUN_BINARY=$(abspath $(BUILD))/kelvra-run python3 -m pytest tests/fresh -q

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
	rm -rf $(BUILD)
