# The two commands a newcomer needs: `make demo` and `make test`.
.PHONY: all setup build debug asan demo demo-plus sim test test-clock test-clean-root test-unit test-asan test-tsan test-e2e bench check-format fuzz package test-packages clean

JOBS ?= $(shell nproc)
BIN := build/release/kestrelmark
PLUS_BIN := build/release/kestrelmark-plus

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

debug: setup
	@cmake --preset debug >/dev/null
	@cmake --build --preset debug -j $(JOBS)

# The demos build only the program they start, not the tests and benchmarks.
demo: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kestrelmark
	$(BIN) -demo

# The Plus edition with the demo estate, in the private-link desktop mode.
demo-plus: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target kestrelmark-plus
	$(PLUS_BIN) -demo

# The vSphere simulator of the tests, started by hand: a vCenter on loopback to
# try scan, Refresh and Schedules on (any user name and password; Ctrl+C or
# Ctrl+D stops it). SIM_ADDR picks another address.
SIM_ADDR ?= 127.0.0.1:8989
sim: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS) --target km_sim_harness
	@echo "sim: a simulated vCenter at $(SIM_ADDR); sign in with any user name and password"
	@build/release/tests/sim/kmsim-harness -addr $(SIM_ADDR)

# Every test: C++ unit, API, simulator and browser tests on the release build.
test: build
	@ctest --preset release -j $(JOBS) --timeout 600
	@if [ -f tests/e2e/run.sh ]; then bash tests/e2e/run.sh $(BIN); fi

# Every test once more with the clock a year ahead and in a zone with a
# half-hour offset, so that no test holds only on the day it was written.
# Monotonic clocks stay real: time-outs and deadlines keep their length.
test-clock: build
	@FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=America/St_Johns faketime -f '+365d' ctest --preset release -j $(JOBS) --timeout 600
	@FAKETIME_DONT_FAKE_MONOTONIC=1 TZ=America/St_Johns faketime -f '+365d' bash tests/e2e/run.sh $(BIN)

# The client and browser tests in a clean Debian 12 root (debootstrap minbase
# with git and make, kept under build/clean-root), where scripts/setup must
# bring everything, Node.js 20 for the tests included. Needs root.
test-clean-root: build
	@bash scripts/clean-root

# The C++ tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --preset asan -j $(JOBS) --timeout 900 -LE nosan

# The C++ tests under ThreadSanitizer: data races, lock order, threads that
# outlive what they use. Slower than the others and not part of CI.
test-tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS) --timeout 900 -LE nosan

bench: build
	@for b in build/release/bench/bench_*; do [ -x "$$b" ] && "$$b"; done; true
	@if [ -d node_modules/playwright-core ]; then scripts/node bench/browser.mjs $(BIN); else echo "browser benchmark: run npm ci first"; fi

# The house style: every C++ file of src/ and tests/ as clang-format writes it.
check-format: setup
	@git ls-files -z 'src/*.cpp' 'src/*.hpp' 'tests/*.cpp' 'tests/*.hpp' | xargs -0 clang-format --dry-run -Werror

# What users install, into dist/: the Debian packages, the container image and
# SHA256SUMS (as root; the image is made without a container daemon).
package: setup
	@JOBS=$(JOBS) bash scripts/package

# The packages tried where a user installs them: a clean Debian 12 root, the
# image's root in new namespaces, lintian, and a second run for the same bytes.
test-packages: package
	@bash scripts/test-packages

# The JavaScript of the client, the Plus scripts, the tests and the benchmarks
# under ESLint's recommended rules (eslint.config.js; setup installs ESLint
# from package-lock.json).
lint-js: setup
	@scripts/node node_modules/eslint/bin/eslint.js .

fuzz:
	@bash tests/fuzz/run.sh

clean:
	rm -rf build
