# The README's two commands: `make run` and `make test`.
.PHONY: all deps build ui run install package test test-ui test-asan test-tsan fuzz bench format clean

FUZZ_SECONDS ?= 10
# ctest runs as many tests at once as the machine has processors; the tests
# that keep several busy say so (PROCESSORS), so a small machine keeps time.
TEST_JOBS ?= $(shell nproc)

# $(call timed,phase,command): runs the command and prints how long it took,
# so that a CI log shows where the time goes; keeps the command's status.
timed = start=$$(date +%s); $(2); status=$$?; echo "phase $(1): $$(( $$(date +%s) - start )) s"; exit $$status

all: build

deps:
	@scripts/install-deps

build: deps ui
	@cmake --preset default >/dev/null
	@$(call timed,build,cmake --build --preset default)

# The page, built into ui/build, which the program embeds.
ui: deps
	@cd ui && $(call timed,page build,npm run --silent build)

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
	@$(call timed,tests,ctest --preset default -j $(TEST_JOBS))
	@$(MAKE) --no-print-directory fuzz

# Type checks, the page's unit tests, then the built page in Chromium.
test-ui: ui
	@cd ui && $(call timed,page tests,npm test --silent)

# The real-window tests need the built page.
test-asan: deps ui
	@cmake --preset asan >/dev/null
	@$(call timed,asan build,cmake --build --preset asan)
	@$(call timed,asan tests,ctest --preset asan -j $(TEST_JOBS))

test-tsan: deps
	@cmake --preset tsan >/dev/null
	@$(call timed,tsan build,cmake --build --preset tsan)
	@$(call timed,tsan tests,ctest --preset tsan -j $(TEST_JOBS))

# Each fuzz target runs briefly from its seed corpus.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@$(call timed,fuzz build,cmake --build --preset fuzz)
	@$(call timed,fuzz run,scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS))

# The latency budget needs a sound server: each runs with a private one.
bench: build
	@for b in build/default/bench/zarvi-bench-*; do scripts/pulse-test-server run "$$b"; done

format:
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
