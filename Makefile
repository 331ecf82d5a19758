# make run: install the missing build tools and libraries of the hub, build the hub (tovrin-agent and its
#   two modules, nothing else), start it.
# make test: install those, the test framework and the tests' peers, build the test build
#   (AddressSanitizer and UndefinedBehaviorSanitizer), run every test (two at a time per core). It says
#   first which tests will skip here and why; with CI=true a skipped test fails the run.
# make bench: install the benchmark library and the same peers; the benchmarks, in the optimised build
#   that `make run` uses (the test build leaves them out).
# make ci-time: .ci/run from a fresh clone on two cores, each step timed (see scripts/ci-time).
BUILD ?= build
TEST_BUILD ?= build-test
JOBS ?= $(shell nproc)
# Most long tests wait on peers (processes, timers) rather than compute: two per core keep the cores busy.
TEST_JOBS ?= $(shell expr 2 \* $(JOBS))

# ccache: objects are shared between clones in other folders (paths are made relative to the
# checkout, and the build folder is not hashed).
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

# -Og compiles in about half the time of -O1 and runs the sanitized suite as quickly; -g1 (lines
# only) is all a sanitizer report needs; every finding ends the test that made it.
TEST_FLAGS := -Og -g1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

# What `make run` needs: the tests and benchmarks of the same build folder are built by their own targets.
AGENT_TARGETS := tovrin-agent tovrin_transcoder_module tovrin_host_control_module

.PHONY: deps test-deps bench-deps configure build run test-build test test-sanitizers bench ci-time clean

deps:
	./scripts/install-deps run

test-deps:
	./scripts/install-deps test

bench-deps:
	./scripts/install-deps bench

# The hub alone: neither GoogleTest nor Google Benchmark is needed to build it.
configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_BUILD_TESTS=OFF -DTOVRIN_BUILD_BENCHMARKS=OFF

build: configure
	cmake --build $(BUILD) -j $(JOBS) --target $(AGENT_TARGETS)

run: build
	$(BUILD)/tovrin-agent

test-build: test-deps
	cmake -S . -B $(TEST_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_FLAGS)" \
	  -DTOVRIN_BUILD_BENCHMARKS=ON
	cmake --build $(TEST_BUILD) -j $(JOBS)

test: test-build
	./tests/node/install
	./tests/skip-report --before $(TEST_BUILD)
	cd $(TEST_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 TOVRIN_SKIP_LOG=$(abspath $(TEST_BUILD))/skipped.txt \
	  ctest --output-on-failure -j $(TEST_JOBS) --output-junit ctest.xml; \
	  status=$$?; cd $(CURDIR) && ./tests/skip-report --after $(TEST_BUILD) && exit $$status

# The suite runs under the sanitizers already; the old name stays for habit.
test-sanitizers: test

# The benchmarks that start real peers use the tests' helpers, so this build folder gets the tests too.
bench: bench-deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVRIN_BUILD_TESTS=ON -DTOVRIN_BUILD_BENCHMARKS=ON
	cmake --build $(BUILD) -j $(JOBS) --target tovrin-bench
	$(BUILD)/bench/tovrin-bench

ci-time:
	./scripts/ci-time

clean:
	rm -rf $(BUILD) $(TEST_BUILD)
