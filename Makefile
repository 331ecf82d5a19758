# make run: install what is missing, build, start the hub.   make test: install, build, run every test.
# make test-sanitizers: the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
BUILD ?= build
SANITIZER_BUILD ?= build-sanitizers
JOBS ?= $(shell nproc)

.PHONY: deps configure build run test test-sanitizers bench clean

deps:
	./scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/tovrin-agent

test: build
	./tests/node/install
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# -O1 keeps the sanitized suite quick; every finding ends the test that made it.
test-sanitizers: deps
	./tests/node/install
	cmake -S . -B $(SANITIZER_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVRIN_BUILD_BENCHMARKS=OFF \
	  -DCMAKE_CXX_FLAGS="-O1 -g -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
	cmake --build $(SANITIZER_BUILD) -j $(JOBS)
	cd $(SANITIZER_BUILD) && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

bench: build
	$(BUILD)/bench/tovrin-bench

clean:
	rm -rf $(BUILD) $(SANITIZER_BUILD)
