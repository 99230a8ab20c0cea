# The two commands a new user needs:
#   make run    set everything up and run the sandbox appliance with the host
#               serving the module (ROOT=./sandbox, PORT=5000)
#   make test   set everything up and run the whole test suite, in a normal
#               build and under AddressSanitizer + UndefinedBehaviorSanitizer
#   make package  the Debian package of the appliance build (build-appliance/)
ROOT ?= $(CURDIR)/sandbox
PORT ?= 5000
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
APPLIANCE_BUILD ?= build-appliance
# The fuzz build: clang, libFuzzer with ASan+UBSan. `make fuzz` runs every
# target for FUZZ_SECONDS each, keeping what it finds in $(FUZZ_BUILD)/fuzz/work.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 180
# Seconds of each target's short run in `make test`.
FUZZ_SMOKE_SECONDS ?= 5

.PHONY: all deps build build-asan build-tsan build-fuzz test test-normal test-asan test-tsan \
        test-fuzz fuzz run \
        package bench clean

all: build

deps:
	@tools/install-deps.sh
	@tools/install-browser-tools.sh

# Quiet builds: only what is compiled or linked, or fails, is shown.
build: deps
	@tools/quiet-build.sh $(BUILD) $(JOBS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build-asan: deps
	@tools/quiet-build.sh $(ASAN_BUILD) $(JOBS) -DCMAKE_BUILD_TYPE=Debug -DORBA_SANITIZE=ON \
	  -DORBA_BUILD_BENCH=OFF

# The ThreadSanitizer build, on its own and not part of `make test`:
# `make test-tsan` runs the tests that work with threads or processes at once.
build-tsan: deps
	@tools/quiet-build.sh $(TSAN_BUILD) $(JOBS) -DCMAKE_BUILD_TYPE=Debug -DORBA_TSAN=ON \
	  -DORBA_BUILD_BENCH=OFF

build-fuzz: deps
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBA_FUZZ=ON \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DORBA_FUZZ_SMOKE_SECONDS=$(FUZZ_SMOKE_SECONDS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

test-normal: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest -j $(JOBS) --output-on-failure

# The threaded and concurrent tests under ThreadSanitizer, TSAN_ROUNDS times;
# any report of any of their processes fails it (tests/tsan/run.sh).
TSAN_ROUNDS ?= 1
test-tsan: build-tsan
	@tests/tsan/run.sh $(TSAN_BUILD) $(TSAN_ROUNDS)

# Every fuzz target over its corpus, then for FUZZ_SMOKE_SECONDS from it.
test-fuzz: build-fuzz
	cd $(FUZZ_BUILD) && ctest -j $(JOBS) --output-on-failure

# The suites run even when one fails; the result fails if any did.
test:
	@status=0; \
	$(MAKE) --no-print-directory test-normal || status=1; \
	$(MAKE) --no-print-directory test-asan || status=1; \
	$(MAKE) --no-print-directory test-fuzz || status=1; \
	exit $$status

# Each fuzz target for FUZZ_SECONDS, one after the other; a target that finds
# a fault stops with the input saved as $(FUZZ_BUILD)/fuzz/artifacts/<target>-crash-*
# (fix it, then add the input to fuzz/corpus/<target>/).
fuzz: build-fuzz
	@status=0; dir=$(abspath $(FUZZ_BUILD))/fuzz; \
	for f in $$(cat $$dir/fuzzers.txt); do \
	  echo "== $$f: $(FUZZ_SECONDS) s"; \
	  mkdir -p $$dir/work/$$f $$dir/artifacts; \
	  $$dir/$$f -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
	    -artifact_prefix=$$dir/artifacts/$$f- -max_total_time=$(FUZZ_SECONDS) \
	    -print_final_stats=1 $$dir/work/$$f $(CURDIR)/fuzz/corpus/$$f || status=1; \
	done; \
	exit $$status

run: build
	@$(BUILD)/appliance/admin/orba-sandbox --root "$(ROOT)" init --demo
	@$(BUILD)/appliance/host/orba-host --root "$(ROOT)" --listen 127.0.0.1:$(PORT) \
	  --module $(CURDIR)/$(BUILD)/ORBA.Core.FileServ.Rsync.so

# The appliance build (absolute paths, installed under /usr) as a Debian
# package, built by dpkg-buildpackage from debian/ in $(APPLIANCE_BUILD).
package: deps
	@deb=$$(tools/build-package.sh $(APPLIANCE_BUILD) $(JOBS)) && echo "package: $$deb"

bench: build
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(APPLIANCE_BUILD) $(FUZZ_BUILD)
