# The commands the README names. Each one sets up what it needs first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# test-tsan builds only these targets when set (e.g. TSAN_TARGETS=base_test).
TSAN_TARGETS ?=

.PHONY: setup configure build test demo bench test-asan test-tsan clean land

setup:
	./scripts/setup

configure: setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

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
	cmake -S . -B build-asan -G Ninja -DVANTREL_SANITIZE=address
	cmake --build build-asan -j $(JOBS)
	cd build-asan && LSAN_OPTIONS="suppressions=$(CURDIR)/scripts/lsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

test-tsan: setup
	cmake -S . -B build-tsan -G Ninja -DVANTREL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/scripts/tsan.supp" ctest --output-on-failure -j $(JOBS) --timeout 600 $(CTEST_ARGS)

# Rebuilds internal/geo/land.bin (or LAND_OUT) from Debian's Natural Earth
# package; builds never fetch it, the file is committed.
LAND_OUT ?= internal/geo/land.bin
land:
	./tools/landgen/make-land $(LAND_OUT)

clean:
	rm -rf build build-asan build-tsan build-bench
