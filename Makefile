# Front door. Every target does its own set-up on a fresh Debian machine.
#   make run    build everything, then run gathhost.exe under Wine: this machine's inventory and DMI bag
#   make test   build everything and run all tests (native, sanitizers, fuzzer slices, Win32 under Wine)
#   make dist   the shipped binaries in build/win32/dist/
#   make run64  the same main job for the 64-bit build (build/win64/dist/) in a 64-bit prefix
#   make package  zervgath-<version>-win32.zip and -win64.zip with their SHA-256 files
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
# What ships, and what make run needs: the product, its companions and the tools.
DIST_TARGETS := zervgath zervsinf zervhost zervtext zervdrv driver_service gathhost bagtool
FUZZ_SECONDS ?= 60

.PHONY: all setup setup-test run run-unlocked run64 test dist dist64 package win32 win32-dist win64 win64-dist native \
        test-native test-asan test-tsan fuzz test-fuzz test-win32 test-win64 test-crash test-long-run bench bench-dmi bench-bagtool \
        bench-dmi-native clean

all: dist

setup:
	@scripts/setup.sh

# What only the tests run beside the build's own (the real Prometheus, a JSON Schema validator).
setup-test:
	@scripts/setup.sh --test

win32: setup
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j $(JOBS)

native: setup
	@cmake --preset native >/dev/null
	@cmake --build build/native -j $(JOBS)

win32-dist: setup
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j $(JOBS) --target $(DIST_TARGETS)

dist: win32-dist

# The x86-64 build: the same sources, binaries and tests for 64-bit hosts, tested under 64-bit Wine.
win64: setup
	@cmake --preset win64 >/dev/null
	@cmake --build build/win64 -j $(JOBS)

win64-dist: setup
	@cmake --preset win64 >/dev/null
	@cmake --build build/win64 -j $(JOBS) --target $(DIST_TARGETS)

dist64: win64-dist

run64: win64-dist
	@scripts/run-main64.sh

# The ZIP of each build for a Windows machine, with install.cmd and uninstall.cmd (CPack, in each build's
# package/ directory; scripts/package/ZervPackage.cmake says what goes in).
package: win32-dist win64-dist
	@for build in win32 win64; do \
	  (cd build/$$build && cpack) >build/$$build/cpack.log 2>&1 || { cat build/$$build/cpack.log >&2; exit 1; }; \
	  sed -n 's/^CPack: - \(package\|checksum file\): \(.*\) generated\.$$/\2/p' build/$$build/cpack.log; \
	done

# One make run at a time in a tree: a second one says so and waits, rather than building over the
# first one's files (the Wine prefix has its own lock in run-main.sh).
RUN_LOCK := build/make-run.lock
run: setup
	@mkdir -p build
	@flock -n $(RUN_LOCK) true || echo "make run: another make run is busy in this tree; waiting for it ($(RUN_LOCK))" >&2
	@flock -o -E 99 -w $${ZERV_RUN_LOCK_WAIT:-600} $(RUN_LOCK) $(MAKE) run-unlocked; status=$$?; \
	  if [ $$status = 99 ]; then echo "make run: gave up waiting for the other make run ($(RUN_LOCK))" >&2; fi; exit $$status

run-unlocked: win32-dist
	@scripts/run-main.sh

# The native suites are the same for both Windows builds and run once. The Wine suites spend much of
# their time waiting on Wine: the 64-bit build runs at the lowest priority beside the Win32 suite, and the
# fuzzers' slices, which keep one core busy for FUZZ_SECONDS in all (half of it the store's fuzzer, a
# sixth each the DMI records', bagtool's and the packet decoders'), beside the 64-bit suite. Their output
# follows the suite's; either failing fails the run.
test: setup-test test-asan test-tsan fuzz win32
	@mkdir -p build; nice -n 19 $(MAKE) win64 >build/win64-build.log 2>&1 & builder=$$!; \
	  status=0; (cd build/win32 && ctest --output-on-failure -j $(JOBS)) || status=1; \
	  wait $$builder || status=1; cat build/win64-build.log; exit $$status
	@scripts/run-fuzzer.sh --split $(FUZZ_SECONDS) >build/native-fuzz/fuzz-report.txt 2>&1 & fuzzer=$$!; \
	  status=0; (cd build/win64 && ctest --output-on-failure -j $(JOBS)) || status=1; \
	  wait $$fuzzer || status=1; \
	  echo "the fuzzers, $(FUZZ_SECONDS) s in all beside the 64-bit Wine suite:"; cat build/native-fuzz/fuzz-report.txt; \
	  exit $$status
	@echo "all test suites passed"

test-asan: setup
	@cmake --preset native-asan >/dev/null
	@cmake --build build/native-asan -j $(JOBS)
	@cd build/native-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: setup
	@cmake --preset native-tsan >/dev/null
	@cmake --build build/native-tsan -j $(JOBS) --target bagfile_thread_test
	@cd build/native-tsan && ctest --output-on-failure -R '^bagfile_thread_test$$'

# The four libFuzzer targets (fuzz/README.md): the store, the DMI records through the publications,
# bagtool's entry and gathhost's packet decoders.
FUZZERS := bagfile_fuzzer dmi_records_fuzzer bagtool_fuzzer packet_decoders_fuzzer
fuzz: setup
	@cmake --preset native-fuzz >/dev/null
	@cmake --build build/native-fuzz -j $(JOBS) --target $(FUZZERS)

# Each fuzzer for FUZZ_SECONDS, one after another.
test-fuzz: fuzz
	@scripts/run-fuzzer.sh $(FUZZ_SECONDS)

test-win32: setup-test win32
	@cd build/win32 && ctest --output-on-failure -j $(JOBS)

# The Win32 suites again in the 64-bit build, and the test that holds both builds' bytes side by side
# (it needs the 32-bit build as well).
test-win64: setup-test win32 win64
	@cd build/win64 && ctest --output-on-failure -j $(JOBS)

# The whole crash simulation: every cut point of every workload in both models, every single failed
# or short call, with its figures (build/native/crash-figures.txt); then host processes killed under
# Wine at KILL_POINTS points of each publication.
KILL_POINTS ?= 120
test-crash: native win32
	@cmake --build build/native -j $(JOBS) --target bagfile_crash_test
	@scripts/run-crash.sh $(KILL_POINTS)

# The long run in one load, in both builds: 10,000 gathers and publications, then no handle, TLS index or
# committed byte more than after the warm-up. In a prefix of its own, beside any test run.
test-long-run: win32 win64
	@for build in win32 win64; do \
	  export ZERV_WINEARCH=$$build ZERV_WINEPREFIX=$$(pwd)/build/$$build/wineprefix-long-run; scripts/wine-session.sh start; \
	  (cd build/$$build/testbin/reload_test && ../../../../scripts/wine-run.sh reload_test.exe \
	    --gtest_also_run_disabled_tests --gtest_filter='Reload.DISABLED_LongRun*' </dev/null); status=$$?; \
	  scripts/wine-session.sh stop; [ $$status = 0 ] || exit $$status; \
	done

# Store and SQLite side by side, flushed and CPU-bound; the results as JSON, ratio lines and a plot in
# build/bench/. BENCH_ARGS go to the benchmark (e.g. --benchmark_filter=Read).
bench: native
	@scripts/setup-bench.sh
	@cmake --build build/native -j $(JOBS) --target bagfile_bench
	@mkdir -p build/bench
	@build/native/bench/bagfile_bench --benchmark_out=build/bench/bag_file_bench.json \
	  --benchmark_out_format=json $(BENCH_ARGS)
	@python3 bench/plot_bench.py build/bench/bag_file_bench.json build/bench

# One full DMI publication under Wine, fresh and again, beside the floor of its flushes measured in
# the same rounds and its SQLite peer (the publication's own record operations replayed, one
# transaction per host call, journal_mode DELETE and WAL); then its growth with the parallel port
# instances and its lock and file calls. The set-up makes SQLite for Win32 from Debian's source package
# once (build/sqlite/), and the configure step then finds it. bench-dmi-native: the same natively, the
# store's POSIX backend beside Debian's SQLite library. DMI_BENCH_ROUNDS: rounds of each.
DMI_BENCH_ROUNDS ?= 7
bench-dmi: win32
	@scripts/setup-bench.sh
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j $(JOBS) --target dmi_publish_bench
	@scripts/wine-session.sh start
	@scripts/wine-run.sh build/win32/tests/dmi/dmi_publish_bench.exe "Z:$$(pwd | sed 's#/#\\#g')\\build" \
	  $(DMI_BENCH_ROUNDS) </dev/null; status=$$?; scripts/wine-session.sh stop; exit $$status

# bagtool's dump of a key index at 8K to 64K entries, with the complexity Google Benchmark fits to it.
bench-bagtool: native
	@cmake --build build/native -j $(JOBS) --target bagtool_bench
	@build/native/tests/tools/bagtool_bench $(BENCH_ARGS)

bench-dmi-native: native
	@cmake --build build/native -j $(JOBS) --target dmi_publish_bench
	@build/native/tests/dmi/dmi_publish_bench "$$(pwd)/build" $(DMI_BENCH_ROUNDS)

clean:
	@if [ -d build/wineprefix ]; then scripts/wine-session.sh stop; fi
	@if [ -d build/win64/wineprefix-run ]; then ZERV_WINEPREFIX=build/win64/wineprefix-run scripts/wine-session.sh stop; fi
	rm -rf build
