# make run: set everything up, build, run the example.  make test: same, then every test.
#   PYTHON=/path/to/python3.x   the CPython to build for (default: the one .venv was made with, else
#                               3.12 if found, else the newest >= 3.12); naming another one makes .venv anew
#   DEPS=0                      skip the Debian package step (libraries already there, or no apt-get/root)
SHELL := /bin/bash
# No "Entering directory" lines from the makes that cmake --build runs.
MAKEFLAGS += --no-print-directory
VENV := .venv
PY := $(VENV)/bin/python
NP1 := .venv-np1
PY313_VENV := .venv-py313
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)
DEPS ?= 1

# What building and running need; the test-only libraries come with make test and make bench.
DEBS_BUILD := g++ cmake make libeigen3-dev libfftw3-dev zlib1g-dev
DEBS_TEST := libgtest-dev libbenchmark-dev

# .venv belongs to one interpreter, recorded in .venv/.python. Without PYTHON= that
# one stays; PYTHON= naming another makes .venv anew for it ($(VENV)/.python below).
ifeq ($(filter command line environment,$(origin PYTHON)),)
PYTHON := $(or $(shell cat $(VENV)/.python 2>/dev/null),$(shell tools/find_python.sh))
endif
BASE_PYTHON := import os, sys; print(os.path.realpath(sys._base_executable))
# NumPy 1.26 has no wheels beyond CPython 3.12; the suite also runs on 3.13 when one is installed.
PY312 := $(shell tools/find_python.sh 3.12)
PY313 := $(shell tools/find_python.sh 3.13)

.PHONY: all deps deps-test venv venv-test build run test test-layers test-vzeroupper test-cpp test-py test-tiers test-np1 test-py313 test-stubs test-bench bench clean FORCE
all: build

# A package installed for two architectures (the aarch64 leg adds :arm64 ones)
# answers dpkg only to its qualified name, hence the second look.
define apt_install
	@if [ "$(DEPS)" = 0 ]; then exit 0; fi; \
	native=$$(dpkg --print-architecture 2>/dev/null); \
	missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || dpkg -s $$p:$$native >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  command -v apt-get >/dev/null || { echo "missing packages: $$missing (no apt-get here: install them, then run with DEPS=0)"; exit 1; }; \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi
endef

deps:
	$(call apt_install,$(DEBS_BUILD))

deps-test: deps
	$(call apt_install,$(DEBS_TEST))

# Rewritten (and .venv removed) only when PYTHON names another interpreter than
# the one .venv was made with; a .venv from before this record is adopted as it is.
$(VENV)/.python: FORCE
	@test -n "$(PYTHON)" || { echo "no CPython 3.12 or newer found (pyenv versions, python3.12, python3.13, python3); set PYTHON=..."; exit 1; }
	@want=$$($(PYTHON) -c "$(BASE_PYTHON)") || { echo "cannot run PYTHON=$(PYTHON)"; exit 1; }; \
	have=$$(cat $@ 2>/dev/null || $(PY) -c "$(BASE_PYTHON)" 2>/dev/null); \
	if [ "$$have" = "$$want" ]; then \
	  [ -f $@ ] || { echo "$$want" > $@ && touch -r $(VENV)/pyvenv.cfg $@; }; \
	else \
	  if [ -d $(VENV) ]; then echo "$(VENV) was made with $${have:-another interpreter}; making it anew for $$want"; fi; \
	  rm -rf $(VENV) && mkdir -p $(VENV) && echo "$$want" > $@; \
	fi

$(VENV)/.ok: requirements.txt $(VENV)/.python
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements.txt
	touch $@

$(VENV)/.ok-test: $(VENV)/.ok requirements-dev.txt
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.ok
venv-test: deps-test $(VENV)/.ok-test

# The wheel build's output thinned for the terminal: its stages, a compile line at
# every tenth of the way, and every line that names a warning or an error.
# Wheel built once, installed into every environment that runs it.
build: venv
	@tools/build_wheel.sh $(PY) dist build/wheel.log
	$(PY) -m pip install -q --force-reinstall --no-deps dist/*.whl

run: build
	$(PY) examples/solve_iter_like.py

# Each leg of make test opens with a "===" heading that says what it runs. The
# Python legs run the suite quietly, with the reason of every skip (-rs); ctest
# shows failures with their output, skips with their reason, and its summary.
PYTEST := -m pytest -q -rs -p no:cacheprovider .
CTEST = $(PYTHON) $(CURDIR)/tools/run_ctest.py
# What a Python leg runs on, e.g. "CPython 3.12.8 with NumPy 2.2.1".
versions = $$($(1) -c 'import platform, numpy; print("CPython", platform.python_version(), "with NumPy", numpy.__version__)')

# Every include names a folder its layer may use (src/layers.txt).
test-layers: venv
	@echo "=== include check of the layers ==="
	$(PY) tools/check_layers.py

# Vector-tier code clears the upper register halves before it calls, jumps or
# returns into other code: read from the unstripped extension the wheel was built from.
test-vzeroupper: build
	@echo "=== vector-tier code clears the upper register halves ==="
	@if [ "$$(uname -m)" = x86_64 ]; then $(PY) tools/check_vzeroupper.py build/cp*-cp*-linux_x86_64/davure_dizize_native*.so; \
	else echo "test-vzeroupper: not an x86-64 machine, nothing to check"; fi

test-cpp: venv-test
	@echo "=== C++ unit tests; vector kernels at every tier up to $(CPU_BEST), and at width 8 in baseline code ==="
	@$(if $(NOT_HERE_$(CPU_BEST)),echo "test-cpp: $(NOT_HERE_$(CPU_BEST))",true)
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	$(CTEST) build/cpp -j $(JOBS)

# The C++ tests again, under AddressSanitizer and UndefinedBehaviorSanitizer.
.PHONY: test-sanitize
test-sanitize: deps-test
	@echo "=== C++ unit tests under AddressSanitizer and UndefinedBehaviorSanitizer ==="
	cmake -S . -B build/sanitize -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	UBSAN_OPTIONS=print_stacktrace=1 $(CTEST) build/sanitize -j $(JOBS)

# The best vector tier of this processor, as the module tells it: avx2 needs
# AVX2 and FMA, avx512 needs AVX-512 F, VL and DQ besides.
CPU_FLAGS := $(shell grep -m1 '^flags' /proc/cpuinfo 2>/dev/null)
ifneq ($(words $(filter avx2 fma,$(CPU_FLAGS))),2)
CPU_BEST := baseline
else ifneq ($(words $(filter avx512f avx512vl avx512dq,$(CPU_FLAGS))),3)
CPU_BEST := avx2
else
CPU_BEST := avx512
endif

test-py: build venv-test
	@echo "=== Python suite: $(call versions,$(PY)), the module at this processor's best tier ($(CPU_BEST)) ==="
	cd tests && ../$(PY) $(PYTEST)

# The whole suite again at each vector tier below the best (the main run above
# uses the best): one wheel per tier, built with CMake's DD_CPU cap and put
# first on the path. A tier above this processor's best cannot run here.
TIERS_BELOW_avx512 := baseline avx2
TIERS_BELOW_avx2 := baseline
NOT_HERE_avx2 := this processor has no AVX-512 (F, VL and DQ), so the avx512 tier is not tested here
NOT_HERE_baseline := this processor has no AVX2 with FMA, so the avx2 and avx512 tiers are not tested here

test-tiers: build venv-test
	@$(if $(NOT_HERE_$(CPU_BEST)),echo "test-tiers: $(NOT_HERE_$(CPU_BEST))",true)
	@set -e; for tier in $(TIERS_BELOW_$(CPU_BEST)); do \
	  echo "=== Python suite: $(call versions,$(PY)), the module capped at the $$tier tier ==="; \
	  rm -rf build/site-$$tier; \
	  tools/build_wheel.sh $(PY) dist-$$tier build/wheel-$$tier.log -Cbuild-dir=build/wheel-$$tier \
	    -Ccmake.define.DD_CPU=$$tier; \
	  grep -q "^DD_CPU:STRING=$$tier$$" build/wheel-$$tier/CMakeCache.txt; \
	  $(PY) -m pip install -q --no-deps --target build/site-$$tier dist-$$tier/*.whl; \
	  cd tests; \
	  PYTHONPATH=../build/site-$$tier ../$(PY) -c 'import davure_dizize_native as m, sys; sys.exit("site-" not in m.__file__)'; \
	  PYTHONPATH=../build/site-$$tier ../$(PY) $(PYTEST); \
	  cd ..; \
	done

# The whole suite again under NumPy 1.x (on CPython 3.12, the newest it supports).
$(NP1)/.ok:
	$(PY312) -m venv $(NP1)
	$(NP1)/bin/python -m pip install -q --upgrade pip
	$(NP1)/bin/python -m pip install -q "numpy>=1.26,<2" "scipy>=1.11,<1.14" pytest
	touch $@

test-np1: build
	@echo "=== Python suite under NumPy 1.26 on CPython 3.12, the module at this processor's best tier ($(CPU_BEST)) ==="
	@if [ -z "$(PY312)" ]; then echo "test-np1: no CPython 3.12 here, NumPy 1.26 cannot be tested"; \
	elif ! "$(PY)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	  echo "test-np1: the wheel is built for $$($(PY) -V), NumPy 1.26 needs 3.12: skipped"; \
	else $(MAKE) --no-print-directory $(NP1)/.ok && \
	  $(NP1)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl && \
	  cd tests && ../$(NP1)/bin/python $(PYTEST); fi

# The whole suite on CPython 3.13 as well, built in its own environment.
test-py313: build
	@echo "=== Python suite on CPython 3.13, the module at this processor's best tier ($(CPU_BEST)) ==="
	@if [ -z "$(PY313)" ]; then echo "test-py313: no CPython 3.13 here: skipped"; \
	elif "$(PY)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))'; then \
	  echo "test-py313: the main build already is 3.13"; \
	else set -e; \
	  if [ ! -f $(PY313_VENV)/.ok ]; then \
	    $(PY313) -m venv $(PY313_VENV); \
	    $(PY313_VENV)/bin/python -m pip install -q --upgrade pip; \
	    $(PY313_VENV)/bin/python -m pip install -q -r requirements-dev.txt; \
	    touch $(PY313_VENV)/.ok; fi; \
	  tools/build_wheel.sh $(PY313_VENV)/bin/python dist-py313 build/wheel-py313.log; \
	  $(PY313_VENV)/bin/python -m pip install -q --force-reinstall --no-deps dist-py313/*.whl; \
	  cd tests && ../$(PY313_VENV)/bin/python $(PYTEST); fi

# The installed stubs against the built module (stubtest), then a strict check
# of code written against them by mypy and by pyright (strict through the
# files' own "# pyright:" lines): the example, and tests/stub_usage.py, whose
# marked calls the stubs must reject.
# pyright comes from the package index, not from npm: the wheel of the `pyright`
# wrapper carries Microsoft's npm package pyright of the same version unchanged
# (pyright/dist: its package.json, the bundled checker and its typeshed), and
# runs that one while the versions match; the nodejs extra brings Node.js as a
# wheel. So this is pyright itself, and nothing is fetched when it runs
# (PYRIGHT_PYTHON_IGNORE_WARNINGS skips its look-up of a newer release).
test-stubs: build venv-test
	@echo "=== type stubs: stubtest, mypy and pyright ==="
	$(PY) -m mypy.stubtest davure_dizize_native --allowlist tools/stubtest_allowlist.txt
	$(PY) -m mypy --strict --cache-dir=/dev/null examples/typed_usage.py tests/stub_usage.py
	PYRIGHT_PYTHON_IGNORE_WARNINGS=1 $(PY) -m pyright --pythonpath $(PY) examples/typed_usage.py tests/stub_usage.py

# Every benchmark once, quick (small sizes, few repeats, ratios printed but no
# target judged), so that none of them rots; fails when any script fails.
test-bench: build deps-test
	@echo "=== every benchmark once, quick ==="
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS) --target benchmarks
	DD_BENCH_QUICK=1 $(PY) bench/run_all.py

test: test-layers test-vzeroupper test-cpp test-sanitize test-aarch64 test-py test-tiers test-np1 test-py313 test-stubs test-bench

# The C++ libraries and tests cross-built for 64-bit ARM Linux and run under
# qemu-user (Debian's cross compiler and the :arm64 libraries; Eigen is headers).
DEBS_AARCH64 := g++-aarch64-linux-gnu qemu-user libfftw3-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
AARCH64_BUILD := build/aarch64

.PHONY: test-aarch64
test-aarch64:
	@echo "=== C++ unit tests cross-built for aarch64, run under qemu-user ==="
	@if [ "$(DEPS)" != 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then \
	  echo "adding the arm64 architecture to dpkg"; $(SUDO) dpkg --add-architecture arm64; fi
	$(call apt_install,cmake make libeigen3-dev $(DEBS_AARCH64))
	cmake -S . -B $(AARCH64_BUILD) --toolchain $(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	$(CTEST) $(AARCH64_BUILD) -j $(JOBS)

# The batched pow and log (src/math/powlog.hpp) against both C library variants
# (FMA, and FMA and AVX2 hidden): whether the variants really differ near
# rounding boundaries, then POWLOG_N arguments and the constructed hard ones each
# way, and the formulas' errors against __float128. x86-64 with glibc only.
POWLOG_N ?= 1000000000
.PHONY: powlog-sweep
powlog-sweep:
	mkdir -p build/tools
	g++ -O2 -ffp-contract=off -Wno-psabi -std=c++20 -Isrc tools/powlog_sweep.cpp src/math/powlog.cpp src/base/cpu.cpp \
	  -lquadmath -o build/tools/powlog_sweep
	rm -f build/tools/powlog_variants.bin
	build/tools/powlog_sweep variants build/tools/powlog_variants.bin
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA build/tools/powlog_sweep variants build/tools/powlog_variants.bin
	build/tools/powlog_sweep hard
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA build/tools/powlog_sweep hard
	build/tools/powlog_sweep sweep $(POWLOG_N)
	GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-FMA build/tools/powlog_sweep sweep $(POWLOG_N)
	build/tools/powlog_sweep bound 4000000

# Benchmarks: the module, the C++ benchmark binaries and the peers they are
# compared with. Only what they run is built: the unit tests that share the
# build folder with them are left as they are.
bench: build deps-test
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS) --target benchmarks
	$(PY) bench/run_all.py

clean:
	rm -rf build dist dist-py313 dist-baseline dist-avx2 dist-avx512 .mypy_cache
