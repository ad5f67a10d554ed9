# Entry points: `make run` and `make test` set up everything they need.
BUILD      ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
RUN_DIR    ?= run
JOBS       ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: deps build run test unit-asan fuzz fuzz-long bench clean

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@scripts/prepare-run.sh $(RUN_DIR)
	cd $(RUN_DIR) && ../$(BUILD)/flumecast -c flumecast.cfg

test: build
	cd $(BUILD) && ctest --output-on-failure --timeout 600 -j 2
	$(MAKE) unit-asan
	$(MAKE) fuzz

# Unit tests again, built with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the end-to-end tests that connect, play and leave against a sanitized
# server, whose leak report turns its exit status non-zero.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp
ASAN_E2E   ?= Startup\.StartsDetached|FileServing\.(FifthViewer|BadStreamIds|ViewerLeaving|TransportStream)|Publish\.(SecondPublisher|ViewersGetTheData|BadPublishers)|Transcode\.(Ampersand|Damaged)
unit-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFLUMECAST_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -L unit -j 2
	cd $(ASAN_BUILD) && $(SANITIZER_ENV) ctest --output-on-failure -L e2e -R '$(ASAN_E2E)' -j 2

# Every fuzz target for a bounded time; `make fuzz-long` runs them longer.
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Debug -DFLUMECAST_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS)
	scripts/run-fuzz.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-long:
	$(MAKE) fuzz FUZZ_SECONDS=600

bench: build
	@ls $(BUILD)/bench/*_bench 2>/dev/null | while read b; do $$b; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
