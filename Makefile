# The README's commands. Each target installs what it needs first (scripts/install-deps is
# idempotent), so they work on a fresh machine.
#
# Python tools and the package live in the project's virtual environment $(VENV), created from
# $(PYTHON) (Debian's python3 is externally managed, so nothing is installed into it).

PYTHON ?= python3
VENV ?= .venv
JOBS ?= $(shell nproc)
VPY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake
CTEST := $(VENV)/bin/ctest
DEV_BUILD := build/dev
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
WHEEL_VENV := build/wheel/venv
CMAKE_COMMON := -G Ninja -DQUORVEL_BUILD_TESTS=ON
export PYTHON VENV

.PHONY: deps deps-wheel install run test test-cpp test-asan test-tsan test-python bench \
        wheel test-wheel clean

deps:
	scripts/install-deps

deps-wheel:
	scripts/install-deps wheel

# The build folder is kept under build/ for quick rebuilds; a plain `pip install .` builds in
# a temporary folder instead, so a read-only checkout installs too.
install: deps
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation \
	  --config-settings=build-dir=build/{wheel_tag} .

run: install
	$(VPY) -m quorvel run examples/research.quorvel --input topic="workflow engines for language models"
	$(VPY) examples/specs.py

$(DEV_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(DEV_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(ASAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON

$(TSAN_BUILD)/build.ninja: | deps
	$(CMAKE) -S . -B $(TSAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TSAN=ON

test-cpp: deps $(DEV_BUILD)/build.ninja
	$(CMAKE) --build $(DEV_BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(DEV_BUILD) --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	$(CMAKE) --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  $(CTEST) --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The runtime primitives and the HTTP client's driving thread are checked for data races.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	$(CMAKE) --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 $(CTEST) --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

test-python: install
	$(VPY) -c "import quorvel._core as c, sys; sys.exit(not c.__file__.endswith('_core.abi3.so'))"
	$(VPY) -m mypy.stubtest quorvel
	$(VPY) -m pytest -q tests/python

test: test-cpp test-asan test-tsan test-python

# The benchmarks build their C++ part with cmake from PATH: the venv's comes first.
bench: install
	PATH="$(abspath $(VENV))/bin:$$PATH" $(VPY) bench/run.py

# A manylinux wheel in dist/ (scripts/build-wheel).
wheel: deps-wheel
	scripts/build-wheel

# The wheel installed into a fresh virtual environment of $(PYTHON), away from the source tree
# and the project's venv: its checks (tests/wheel), the stub check and the Python tests.
test-wheel: wheel
	rm -rf $(WHEEL_VENV)
	$(PYTHON) -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install -q --disable-pip-version-check \
	  -r scripts/requirements-test.txt dist/quorvel-*-manylinux_*_x86_64.whl
	$(WHEEL_VENV)/bin/python -m mypy.stubtest quorvel
	QUORVEL_TEST_WHEEL=1 $(WHEEL_VENV)/bin/python -m pytest -q tests/wheel tests/python

clean:
	rm -rf build dist
