# Quick start: `make demo` runs the main job, `make test` runs the tests.
# `make sim` builds only dravolin-sim, the module and the stand-ins (no tests
# or benchmarks): what `make demo` needs.
# Both install what they need first (Debian packages, with apt-get when run
# as root; otherwise the exact apt-get line is printed and make stops).

SHELL := /bin/bash
JOBS ?= $(shell nproc)

BASE_PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libassimp-dev \
  libtinygltf-dev
TEST_PACKAGES := assimp-testmodels chromium python3
SAN_PACKAGES := clang libclang-rt-14-dev
WINDOWS_PACKAGES := g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev \
  googletest wine wine64 xvfb xauth
BENCH_PACKAGES := python3 assimp-testmodels
# Blender's glTF add-on needs numpy, which Debian lists only as a recommendation.
INTEROP_PACKAGES := blender python3-numpy
# Each benchmark runs ten times, the repetitions of all of them interleaved in
# a random order so that a slow spell of the machine falls on some repetitions
# of many benchmarks rather than on all of one; the table takes the best of
# them (other work on the machine only ever adds time).
BENCH_ARGS ?= --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_min_time=0.1

define ensure_packages
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  if [ "$$(id -u)" = 0 ]; then \
	    echo "Installing:$$missing"; \
	    export DEBIAN_FRONTEND=noninteractive; \
	    apt-get update -qq && apt-get install -y -qq --no-install-recommends $$missing; \
	  else \
	    echo "Missing packages. Run:"; \
	    echo "  sudo apt-get install -y$$missing"; \
	    exit 1; \
	  fi; \
	fi
endef

.PHONY: deps test-deps san-deps bench-deps windows-deps interop-deps build sim test demo asan tsan \
  fuzz fuzz-smoke bench windows windows-test interop clean

# The report's 3D view is bundled from the npm registry at build time (app/report3d/): Debian's
# npm where the machine has no npm of its own.
deps:
	$(call ensure_packages,$(BASE_PACKAGES))
	$(if $(shell command -v npm),,$(call ensure_packages,npm))

# The glTF validator comes from the npm registry too (tests/interop/install.sh).
test-deps: deps
	$(call ensure_packages,$(TEST_PACKAGES))

san-deps: deps
	$(call ensure_packages,$(SAN_PACKAGES))

windows-deps: deps
	$(call ensure_packages,$(WINDOWS_PACKAGES))

bench-deps: deps
	$(call ensure_packages,$(BENCH_PACKAGES))

interop-deps: test-deps
	$(call ensure_packages,$(INTEROP_PACKAGES))

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

sim: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS) --target dravolin-sim

test: test-deps build
	ctest --preset default -j $(JOBS)

demo: sim
	./build/bin/dravolin-sim demo --out out

asan: test-deps san-deps
	cmake --preset asan >/dev/null
	cmake --build --preset asan -j $(JOBS)
	ctest --preset asan -j $(JOBS)

tsan: test-deps san-deps
	cmake --preset tsan >/dev/null
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)

fuzz: san-deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target over its seed corpus, then 20 s each (FUZZ_SECONDS to change it).
fuzz-smoke: fuzz
	bash fuzz/smoke.sh

# The module and its checks for 64-bit Windows (MinGW-w64), run under Wine
# in a virtual X display; the Wine prefix lives in build-windows/, and its
# server is stopped at the end.
windows: windows-deps
	cmake --preset windows >/dev/null
	cmake --build --preset windows -j $(JOBS)

# One Wine server, and Wine's own services, serve the whole run: started
# here before any test, from a program holding none of ctest's pipes, they
# are never started by a test's own wine (whose output pipe they would then
# hold, so that ctest waits for that test until they end).
windows-test: windows
	@export WINEPREFIX="$(CURDIR)/build-windows/wineprefix"; status=0; \
	cmake/wine-run --prepare; \
	xvfb-run -a sh -c 'wineserver -p </dev/null >/dev/null 2>&1; \
	  wine cmd /c exit </dev/null >/dev/null 2>&1; \
	  exec ctest --preset windows -j $(JOBS)' || status=$$?; \
	wineserver -k 2>/dev/null || true; exit $$status

# Every kind of take read back by outside tools: the CTest interop cases (Assimp, the glTF
# validator), then each animation.bvh and animation.glb imported into Debian's Blender headless
# and compared bone by bone with poses.csv (tests/interop/run.sh).
interop: interop-deps build
	JOBS=$(JOBS) bash tests/interop/run.sh build

# Writes Google Benchmark's JSON to bench/results.json and the whole-session
# figures (pose keys a second, live latency) to bench/sessions.json, prints the
# table and puts it into bench/README.md.
# The sessions run under Wine too when a Windows build is there (make windows).
bench: bench-deps build
	./build/bin/dravolin-bench --benchmark_out=bench/results.json --benchmark_out_format=json $(BENCH_ARGS)
	python3 bench/sessions.py build/bin bench/sessions.json \
	  $(if $(wildcard build-windows/bin/dravolin-sim.exe),--wine build-windows/bin)
	python3 bench/report.py bench/results.json --sessions bench/sessions.json --readme bench/README.md

clean:
	rm -rf build build-asan build-tsan build-fuzz build-windows
