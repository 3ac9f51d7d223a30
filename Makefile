# The commands the README names. Each one sets up what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run three to a core: many wait on peers, children and deadlines,
# and at one to a core the suite kept its cores about half busy.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 3 )))
SAN_TEST_JOBS ?= $(TEST_JOBS)
CMAKE_FLAGS ?=
# test-asan and test-tsan build only these targets when set (e.g.
# TSAN_TARGETS=base_test).
ASAN_TARGETS ?=
TSAN_TARGETS ?=

.PHONY: setup configure build test demo bench test-asan test-tsan fuzz clean land docs

setup:
	./scripts/setup $(BUILD)

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) --timeout 300

# The demo world in a private temporary folder of its own (removed at the
# end). On a display it opens in a window: through a real SDL3 when
# scripts/doctor.sh finds one, else through the tree's stand-in. Without a
# display it runs headless for 5 s and prints the world's summary.
demo: build
	@if [ -z "$$DISPLAY$$WAYLAND_DISPLAY" ]; then \
	  ./$(BUILD)/cmd/vantrel/vantrel --demo --dump-world 5s; \
	elif scripts/doctor.sh ./$(BUILD)/cmd/vantrel/vantrel | tail -1 | grep -q ', SDL3$$'; then \
	  ./$(BUILD)/cmd/vantrel/vantrel --demo; \
	else \
	  VANTREL_SDL3=$(CURDIR)/$(BUILD)/sdl3-standin/libSDL3.so.0 ./$(BUILD)/cmd/vantrel/vantrel --demo; \
	fi

bench: setup
	cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DBUILD_TESTING=OFF
	cmake --build build-bench -j $(JOBS)
	for b in build-bench/bench/*_bench; do echo "== $$b"; $$b; done

test-asan: setup
	./scripts/setup build-asan
	cmake -S . -B build-asan -G Ninja -DVANTREL_SANITIZE=address $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS) $(if $(ASAN_TARGETS),--target $(ASAN_TARGETS))
	cd build-asan && LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp" ctest --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 $(CTEST_ARGS)

test-tsan: setup
	./scripts/setup build-tsan
	cmake -S . -B build-tsan -G Ninja -DVANTREL_SANITIZE=thread $(CMAKE_FLAGS)
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(SAN_TEST_JOBS) --timeout 600 $(CTEST_ARGS)

# The fuzz targets of tools/fuzz under ASan and UBSan, each run for
# FUZZ_SECONDS from its committed corpus (new finds go to a temporary
# folder, not the tree). Skipped with a message without libFuzzer's runtime.
FUZZ_SECONDS ?= 10
FUZZ_BUILD ?= build-fuzz
FUZZ_TARGETS ?= json control prometheus docker kube_list kube_watch kubeconfig journal
fuzz: setup
	@if ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then \
	  echo "fuzz: skipped: libFuzzer's runtime is not installed (apt-get install libclang-rt-14-dev)"; exit 0; fi; \
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DVANTREL_FUZZ=ON -DVANTREL_SANITIZE=fuzz -DBUILD_TESTING=OFF && \
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS)) && \
	out=$$(mktemp -d) && trap 'rm -rf "$$out"' EXIT && \
	for t in $(FUZZ_TARGETS); do \
	  echo "== fuzz_$$t ($(FUZZ_SECONDS) s)"; mkdir -p "$$out/$$t"; \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ./$(FUZZ_BUILD)/tools/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) \
	    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 -artifact_prefix="$$out/" "$$out/$$t" tools/fuzz/corpus/$$t \
	    2>&1 | grep -E "^(stat::|INFO: Loaded|==|SUMMARY|Done)" || exit 1; \
	  if ls "$$out"/crash-* "$$out"/leak-* "$$out"/oom-* "$$out"/timeout-* >/dev/null 2>&1; then \
	    cp "$$out"/crash-* "$$out"/leak-* "$$out"/oom-* "$$out"/timeout-* . 2>/dev/null; echo "fuzz_$$t: failed (inputs copied here)"; exit 1; fi; \
	done

# Rebuilds internal/geo/land.bin (or LAND_OUT) from Debian's Natural Earth
# package; builds never fetch it, the file is committed.
LAND_OUT ?= internal/geo/land.bin
land:
	./tools/landgen/make-land $(LAND_OUT)

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz

# The reference pages made from the code (docs/reference); the test
# docs_reference fails when they are stale.
docs: configure
	cmake --build $(BUILD) -j $(JOBS) --target docgen
	./$(BUILD)/tools/docs/docgen docs/reference
