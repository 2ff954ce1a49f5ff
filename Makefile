# The two commands: `make demo` runs the DLL in the stand-in game; `make test` builds and runs
# everything. Both install what the builds need first.
.PHONY: all setup dll native asan standin demo test test-native test-asan test-standin bench fuzz fuzz-build clean

JOBS ?= $(shell nproc)
export WINEDEBUG := -all
export WINEPREFIX := $(CURDIR)/build/wineprefix

all: dll native standin

setup:
	@bash tools/setup.sh

build/%/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $* >/dev/null

dll: setup build/win64/build.ninja
	cmake --build --preset win64 -j $(JOBS)

native: setup build/native/build.ninja
	cmake --build --preset native -j $(JOBS)

asan: setup build/asan/build.ninja
	cmake --build --preset asan -j $(JOBS)

standin: setup build/standin/build.ninja
	cmake --build --preset standin -j $(JOBS)

# Starts a wineserver that outlives each scenario's process (it ends 30 s after the last one), so
# the scenarios start fast; creates the prefix on first use.
.PHONY: wine-up
wine-up:
	@mkdir -p $(WINEPREFIX)
	@wineserver -p30 >/dev/null 2>&1 || true
	@wine cmd /c exit 0 >/dev/null 2>&1 || true

demo: dll standin wine-up
	wine build/standin/standin.exe demo

test-native: native
	ctest --preset native

test-asan: asan
	ctest --preset asan

test-standin: dll standin wine-up
	ctest --preset standin

test: dll native asan standin
	$(MAKE) --no-print-directory test-native test-asan test-standin

# The native benchmarks built as the DLL is built (clang, its flags), then the stand-in's; the
# native ones end with the goals table (README: "Reading make bench").
bench: setup build/bench/build.ninja dll standin wine-up
	cmake --build --preset bench -j $(JOBS)
	./build/bench/benchmarks
	wine build/standin/standin.exe bench_menu_ticks
	wine build/standin/standin.exe bench_menu_open_logged
	wine build/standin/standin.exe bench_watchdog_ticks
	wine build/standin/standin.exe bench_watchdog_slot_scan

# Every fuzz target under libFuzzer for FUZZ_SECONDS each (default 10 minutes), from its corpus,
# with a 2 GB memory limit and a 10 s time-out; prints executions, coverage and findings, and
# copies each finding's reproducer into its corpus. FUZZ_PARALLEL=N runs N targets at a time.
FUZZ_SECONDS ?= 600
fuzz-build: setup build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	bash tools/run_fuzz.sh $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf build
