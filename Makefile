# make run: set everything up, build, run the example.  make test: same, then every test.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
NP1 := .venv-np1
DEBS := g++ cmake make libeigen3-dev libfftw3-dev zlib1g-dev libgtest-dev libbenchmark-dev
JOBS ?= $(shell nproc)
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# CPython 3.12: pyenv's build if present, else whatever python3.12 runs.
PY312 := $(shell for p in $$(ls -d $$(pyenv root 2>/dev/null)/versions/3.12*/bin/python3.12 2>/dev/null | sort -V -r) \
                  $$(command -v python3.12); do "$$p" -c 'import sys; assert sys.version_info[:2]==(3,12)' 2>/dev/null && { echo $$p; break; }; done)

.PHONY: all deps venv build run test test-layers test-cpp test-py test-np1 test-stubs bench clean
all: build

deps:
	@missing=$$(for p in $(DEBS); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "installing: $$missing"; \
	  $(SUDO) apt-get update -qq && DEBIAN_FRONTEND=noninteractive $(SUDO) apt-get install -y -qq $$missing; \
	fi

$(VENV)/.ok: requirements-dev.txt
	@test -n "$(PY312)" || { echo "no CPython 3.12 found (pyenv versions or python3.12)"; exit 1; }
	$(PY312) -m venv $(VENV)
	$(PY) -m pip install -q --upgrade pip
	$(PY) -m pip install -q -r requirements-dev.txt
	touch $@

venv: deps $(VENV)/.ok

# Wheel built once, installed into both environments.
build: venv
	rm -rf dist
	$(PY) -m pip wheel -q --no-build-isolation --no-deps -w dist .
	$(PY) -m pip install -q --force-reinstall --no-deps dist/*.whl

run: build
	$(PY) examples/solve_iter_like.py

$(NP1)/.ok:
	$(PY312) -m venv $(NP1)
	$(NP1)/bin/python -m pip install -q --upgrade pip
	$(NP1)/bin/python -m pip install -q "numpy>=1.26,<2" pytest
	touch $@

test-cpp: venv
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	cd build/cpp && ctest --output-on-failure -j $(JOBS)

test-py: build
	cd tests && ../$(PY) -m pytest -q -p no:cacheprovider .

# The array exchange must work with NumPy 1.x as well.
test-np1: build $(NP1)/.ok
	$(NP1)/bin/python -m pip install -q --force-reinstall --no-deps dist/*.whl
	cd tests && ../$(NP1)/bin/python -m pytest -q -p no:cacheprovider -m numpy1 $$(grep -l 'mark.numpy1' test_*.py)

# Every include names a folder its layer may use (src/layers.txt).
test-layers:
	python3 tools/check_layers.py

# The installed stubs against the built module (stubtest), then a strict check
# of code written against them: the example, and tests/stub_usage.py, whose
# marked calls the stubs must reject.
test-stubs: build
	$(PY) -c 'import mypy' 2>/dev/null || $(PY) -m pip install -q "mypy>=2.4,<3"
	$(PY) -m mypy.stubtest davure_dizize_native --allowlist tools/stubtest_allowlist.txt
	$(PY) -m mypy --strict --cache-dir=/dev/null examples/typed_usage.py tests/stub_usage.py

test: test-layers test-cpp test-py test-np1 test-stubs

# Benchmarks: the module, the C++ benchmark binaries and the peers they are compared with.
bench: build
	$(PY) -m pip install -q -r bench/requirements.txt
	cmake -S . -B build/cpp -DDD_PYTHON=OFF -DDD_TESTS=ON -DDD_BENCH=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build build/cpp -j $(JOBS)
	$(PY) bench/run_all.py

clean:
	rm -rf build dist
