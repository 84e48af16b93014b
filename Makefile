# make run: set everything up, build, run the example.  make test: same, then every test.
#   PYTHON=/path/to/python3.x   the CPython to build for (default: the one .venv was made with, else
#                               3.12 if found, else the newest >= 3.12); naming another one makes .venv anew
#   DEPS=0                      skip the Debian package step (libraries already there, or no apt-get/root)
SHELL := /bin/bash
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

# Every include names a folder its layer may use (src/layers.txt).
test-layers: venv
	$(PY) tools/check_layers.py

# Vector-tier code clears the upper register halves before it calls, jumps or
# returns into other code: read from the unstripped extension the wheel was built from.
test-vzeroupper: build
	@if [ "$$(uname -m)" = x86_64 ]; then $(PY) tools/check_vzeroupper.py build/cp*-cp*-linux_x86_64/davure_dizize_native*.so; \
	else echo "test-vzeroupper: not an x86-64 machine, nothing to check"; fi

test-cpp: venv-test
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS)

# The C++ tests again, under AddressSanitizer and UndefinedBehaviorSanitizer.
.PHONY: test-sanitize
test-sanitize: deps-test
	cmake -S . -B build/sanitize -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_SANITIZE=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/sanitize -j $(JOBS)
	cd build/sanitize && UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

test-py: build venv-test
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

# The whole suite again at each vector tier below the best this processor has
# (the main run above uses the best): one wheel per tier, built with CMake's
# DD_CPU cap and put first on the path.
CPU_BEST := $(shell grep -qw avx2 /proc/cpuinfo 2>/dev/null && grep -qw fma /proc/cpuinfo && echo avx2 || echo baseline)

test-tiers: build venv-test
	@set -e; for tier in baseline avx2; do \
	  if [ "$$tier" = "$(CPU_BEST)" ]; then echo "test-tiers: the main run already is at $$tier"; break; fi; \
	  echo "test-tiers: building and testing the module capped at $$tier"; \
	  rm -rf build/site-$$tier; \
	  tools/build_wheel.sh $(PY) dist-$$tier build/wheel-$$tier.log -Cbuild-dir=build/wheel-$$tier \
	    -Ccmake.define.DD_CPU=$$tier; \
	  grep -q "^DD_CPU:STRING=$$tier$$" build/wheel-$$tier/CMakeCache.txt; \
	  $(PY) -m pip install -q --no-deps --target build/site-$$tier dist-$$tier/*.whl; \
	  cd tests; \
	  PYTHONPATH=../build/site-$$tier ../$(PY) -c 'import davure_dizize_native as m, sys; sys.exit("site-" not in m.__file__)'; \
	  PYTHONPATH=../build/site-$$tier ../$(PY) -m pytest -q -p no:cacheprovider .; \
	  cd ..; \
	done

# The whole suite again under NumPy 1.x (on CPython 3.12, the newest it supports).
$(NP1)/.ok:
	$(PY312) -m venv $(NP1)
	$(NP1)/bin/python -m pip install -q --upgrade pip
	$(NP1)/bin/python -m pip install -q "numpy>=1.26,<2" "scipy>=1.11,<1.14" pytest
	touch $@

test-np1: build
	@if [ -z "$(PY312)" ]; then echo "test-np1: no CPython 3.12 here, NumPy 1.26 cannot be tested"; \
	elif ! "$(PY)" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))'; then \
	  echo "test-np1: the wheel is built for $$($(PY) -V), NumPy 1.26 needs 3.12: skipped"; \
	else $(MAKE) --no-print-directory $(NP1)/.ok && \
	  $(NP1)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl && \
	  cd tests && ../$(NP1)/bin/python -m pytest -q -p no:cacheprovider .; fi

# The whole suite on CPython 3.13 as well, built in its own environment.
test-py313: build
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
	  cd tests && ../$(PY313_VENV)/bin/python -m pytest -q -p no:cacheprovider .; fi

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
	$(PY) -m mypy.stubtest davure_dizize_native --allowlist tools/stubtest_allowlist.txt
	$(PY) -m mypy --strict --cache-dir=/dev/null examples/typed_usage.py tests/stub_usage.py
	PYRIGHT_PYTHON_IGNORE_WARNINGS=1 $(PY) -m pyright --pythonpath $(PY) examples/typed_usage.py tests/stub_usage.py

# Every benchmark once, quick (small sizes, few repeats, ratios printed but no
# target judged), so that none of them rots; fails when any script fails.
test-bench: build deps-test
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	DD_BENCH_QUICK=1 $(PY) bench/run_all.py

test: test-layers test-vzeroupper test-cpp test-sanitize test-aarch64 test-py test-tiers test-np1 test-py313 test-stubs test-bench

# The C++ libraries and tests cross-built for 64-bit ARM Linux and run under
# qemu-user (Debian's cross compiler and the :arm64 libraries; Eigen is headers).
DEBS_AARCH64 := g++-aarch64-linux-gnu qemu-user libfftw3-dev:arm64 zlib1g-dev:arm64 libgtest-dev:arm64
AARCH64_BUILD := build/aarch64

.PHONY: test-aarch64
test-aarch64:
	@if [ "$(DEPS)" != 0 ] && ! dpkg --print-foreign-architectures | grep -qx arm64; then \
	  echo "adding the arm64 architecture to dpkg"; $(SUDO) dpkg --add-architecture arm64; fi
	$(call apt_install,cmake make libeigen3-dev $(DEBS_AARCH64))
	cmake -S . -B $(AARCH64_BUILD) --toolchain $(CURDIR)/cmake/aarch64-linux-gnu.cmake \
	  -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(AARCH64_BUILD) -j $(JOBS)
	cd $(AARCH64_BUILD) && ctest --output-on-failure -j $(JOBS)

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

# Benchmarks: the module, the C++ benchmark binaries and the peers they are compared with.
bench: build deps-test
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	$(PY) bench/run_all.py

clean:
	rm -rf build dist dist-py313 dist-baseline dist-avx2 .mypy_cache
