# The README's two commands: `make run` and `make test`.
.PHONY: all deps deps-test build build-tests ui ui-tests run install package test test-ui test-asan test-tsan fuzz bench \
	format clean

FUZZ_SECONDS ?= 10
# The compiler cache sees paths relative to the build folder, so a fresh
# clone elsewhere (as CI makes) reuses what an earlier one compiled.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
# ctest runs as many tests at once as the machine has processors; the tests
# that keep several busy say so (PROCESSORS), so a small machine keeps time.
TEST_JOBS ?= $(shell nproc)

# $(call timed,phase,command): runs the command and prints how long it took,
# so that a CI log shows where the time goes; keeps the command's status.
timed = start=$$(date +%s); $(2); status=$$?; echo "phase $(1): $$(( $$(date +%s) - start )) s"; exit $$status

all: build

# Two sets of dependencies: what building and running need, and that with
# what the tests need.
deps:
	@scripts/install-deps run

deps-test:
	@scripts/install-deps test

# Without the tests, whose libraries only the test set installs, the build
# makes only what is asked for: the program and the local voice server to run
# it, or what the package holds.
configure-program = cmake --preset default -DZARVI_TESTS=OFF >/dev/null
package-targets = zarvi zarvi-package-docs

build: deps ui
	@$(configure-program)
	@$(call timed,build,cmake --build --preset default --target zarvi zarvi-devserver)

# Everything: the program, the tests and the benchmarks.
build-tests: deps-test ui-tests
	@cmake --preset default -DZARVI_TESTS=ON >/dev/null
	@$(call timed,build,cmake --build --preset default)

# The page, built into ui/build, which the program embeds.
ui: deps
	@cd ui && $(call timed,page build,npm run --silent build)

ui-tests: deps-test
	@cd ui && $(call timed,page build,npm run --silent build)

run: build
	@scripts/run-local

# The program with its desktop entry, icons and metadata under PREFIX
# (default /usr/local), staged under DESTDIR when that is set.
install: deps ui
	@$(configure-program)
	@cmake --build --preset default --target $(package-targets)
	@DESTDIR="$(DESTDIR)" cmake --install build/default $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, made from the optimised build.
package: deps ui
	@$(configure-program)
	@$(call timed,build,cmake --build --preset default --target $(package-targets))
	@cd build/default && cpack

test: build-tests test-ui
	@$(call timed,tests,ctest --preset default -j $(TEST_JOBS))
	@$(MAKE) --no-print-directory fuzz

# Type checks, the page's unit tests, then the built page in Chromium.
test-ui: ui-tests
	@cd ui && $(call timed,page tests,npm test --silent)

# The real-window tests need the built page.
test-asan: deps-test ui-tests
	@cmake --preset asan >/dev/null
	@$(call timed,asan build,cmake --build --preset asan)
	@$(call timed,asan tests,ctest --preset asan -j $(TEST_JOBS))

test-tsan: deps-test
	@cmake --preset tsan >/dev/null
	@$(call timed,tsan build,cmake --build --preset tsan)
	@$(call timed,tsan tests,ctest --preset tsan -j $(TEST_JOBS))

# Each fuzz target runs briefly from its seed corpus, built with the clang
# that this release's test set installs.
fuzz: deps-test
	@clang=$$(scripts/install-deps fuzz-compiler) && \
	  cmake --preset fuzz -DCMAKE_C_COMPILER=$$clang -DCMAKE_CXX_COMPILER=clang++-$${clang#clang-} >/dev/null
	@$(call timed,fuzz build,cmake --build --preset fuzz)
	@$(call timed,fuzz run,scripts/run-fuzzers build/fuzz $(FUZZ_SECONDS))

# The latency budget needs a sound server: each runs with a private one.
bench: build-tests
	@failed=; for b in build/default/bench/zarvi-bench-*; do \
	  scripts/pulse-test-server run "$$b" || failed="$$failed $${b##*/}"; \
	done; \
	if [ -n "$$failed" ]; then echo "bench: failed:$$failed"; exit 1; fi

format:
	@command -v clang-format >/dev/null || { echo "make format needs clang-format (Debian: apt-get install clang-format)"; exit 1; }
	@git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
