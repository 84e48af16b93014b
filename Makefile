# make run: set everything up, build, run the example.  make test: same, then every test.
#   PYTHON=/path/to/python3.x   the CPython to build for (default: 3.12 if found, else the newest >= 3.12)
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

PYTHON ?= $(shell tools/find_python.sh)
# NumPy 1.26 has no wheels beyond CPython 3.12; the suite also runs on 3.13 when one is installed.
PY312 := $(shell tools/find_python.sh 3.12)
PY313 := $(shell tools/find_python.sh 3.13)

.PHONY: all deps deps-test venv venv-test build run test test-layers test-cpp test-py test-np1 test-py313 test-stubs bench clean
all: build

define apt_install
	@if [ "$(DEPS)" = 0 ]; then exit 0; fi; \
	missing=$$(for p in $(1); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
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

$(VENV)/.ok: requirements.txt
	@test -n "$(PYTHON)" || { echo "no CPython 3.12 or newer found (pyenv versions, python3.12, python3.13, python3); set PYTHON=..."; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements.txt
	touch $@

$(VENV)/.ok-test: $(VENV)/.ok requirements-dev.txt
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.ok
venv-test: deps-test $(VENV)/.ok-test

# Wheel built once, installed into every environment that runs it.
build: venv
	rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) -m pip install -q --force-reinstall --no-deps dist/*.whl

run: build
	$(PY) examples/solve_iter_like.py

# Every include names a folder its layer may use (src/layers.txt).
test-layers: venv
	$(PY) tools/check_layers.py

test-cpp: venv-test
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS)

test-py: build venv-test
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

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
	  rm -rf dist-py313; \
	  $(PY313_VENV)/bin/python -m pip wheel -q --no-build-isolation --no-deps -w dist-py313 .; \
	  $(PY313_VENV)/bin/python -m pip install -q --force-reinstall --no-deps dist-py313/*.whl; \
	  cd tests && ../$(PY313_VENV)/bin/python -m pytest -q -p no:cacheprovider .; fi

# The installed stubs against the built module (stubtest), then a strict check
# of code written against them: the example, and tests/stub_usage.py, whose
# marked calls the stubs must reject.
test-stubs: build venv-test
	$(PY) -m mypy.stubtest davure_dizize_native --allowlist tools/stubtest_allowlist.txt
	$(PY) -m mypy --strict --cache-dir=/dev/null examples/typed_usage.py tests/stub_usage.py

test: test-layers test-cpp test-py test-np1 test-py313 test-stubs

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

# Benchmarks: the module, the C++ benchmark binaries and the peers they are compared with.
bench: build deps-test
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	$(PY) bench/run_all.py

clean:
	rm -rf build dist dist-py313 .mypy_cache
