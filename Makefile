# The README's two commands: `make run` and `make test`.
.PHONY: all deps build ui run install package test test-ui test-asan test-tsan fuzz bench format clean

FUZZ_SECONDS ?= 10
# ctest runs as many tests at once as the machine has processors; the tests
# that keep several busy say so (PROCESSORS), so a small machine keeps time.
TEST_JOBS ?= $(shell nproc)

all: build

deps:
	@scripts/install-deps

build: deps ui
	@cmake --preset default >/dev/null
	@cmake --build --preset default

# The page, built into ui/build, which the program embeds.
ui: deps
	@cd ui && npm run --silent build

run: build
	@scripts/run-local

# The program with its desktop entry, icons and metadata under PREFIX
# (default /usr/local), staged under DESTDIR when that is set.
install: build
	@DESTDIR="$(DESTDIR)" cmake --install build/default $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, made from the optimised build.
package: build
	@cd build/default && cpack

test: build test-ui
	@ctest --preset default -j $(TEST_JOBS)
	@$(MAKE) --no-print-directory fuzz

# Type checks, the page's unit tests, then the built page in Chromium.
test-ui: ui
	@cd ui && npm test --silent

# The real-window tests need the built page.
test-asan: deps ui
	@cmake --preset asan >/dev/null
	@cmake --build --preset asan
	@ctest --preset asan -j $(TEST_JOBS)

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan
	@ctest --preset tsan -j $(TEST_JOBS)

# Each fuzz target runs briefly from its seed corpus.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz
	@scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS)

# The latency budget needs a sound server: each runs with a private one.
bench: build
	@for b in build/default/bench/zarvi-bench-*; do scripts/pulse-test-server run "$$b"; done

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
