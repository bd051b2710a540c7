# Quick start: `make demo` runs the main job, `make test` runs the tests.
# Both install what they need first (Debian packages, with apt-get when run
# as root; otherwise the exact apt-get line is printed and make stops).

SHELL := /bin/bash
JOBS ?= $(shell nproc)

BASE_PACKAGES := cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev
TEST_PACKAGES := assimp-testmodels chromium
SAN_PACKAGES := clang libclang-rt-14-dev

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

.PHONY: deps test-deps san-deps build test demo asan tsan fuzz fuzz-smoke bench clean

deps:
	$(call ensure_packages,$(BASE_PACKAGES))

test-deps: deps
	$(call ensure_packages,$(TEST_PACKAGES))

san-deps: deps
	$(call ensure_packages,$(SAN_PACKAGES))

build: deps
	cmake --preset default >/dev/null
	cmake --build --preset default -j $(JOBS)

test: test-deps build
	ctest --preset default -j $(JOBS)

demo: build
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

bench: build
	@for b in build/bin/dravolin-bench; do [ -x $$b ] && $$b || true; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
