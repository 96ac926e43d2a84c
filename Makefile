# The README's commands. Each target installs what it needs first (scripts/install-deps is
# idempotent), so they work on a fresh machine.

PYTHON ?= python3
JOBS ?= $(shell nproc)
DEV_BUILD := build/dev
ASAN_BUILD := build/asan
TSAN_BUILD := build/tsan
CMAKE_COMMON := -G Ninja -DQUORVEL_BUILD_TESTS=ON

.PHONY: deps install run test test-cpp test-asan test-tsan test-python bench clean

deps:
	scripts/install-deps

install: deps
	$(PYTHON) -m pip install -q --disable-pip-version-check --no-build-isolation .

run: install
	$(PYTHON) -m quorvel run examples/research.quorvel --input topic="workflow engines for language models"
	$(PYTHON) examples/specs.py

$(DEV_BUILD)/build.ninja:
	cmake -S . -B $(DEV_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DQUORVEL_SANITIZE=ON

$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TSAN=ON

test-cpp: deps $(DEV_BUILD)/build.ninja
	cmake --build $(DEV_BUILD) -j $(JOBS)
	ctest --test-dir $(DEV_BUILD) --output-on-failure -j $(JOBS)

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# The runtime primitives and the HTTP client's driving thread are checked for data races.
test-tsan: deps $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS)

test-python: install
	$(PYTHON) -c "import quorvel._core as c, sys; sys.exit(not c.__file__.endswith('_core.abi3.so'))"
	$(PYTHON) -m mypy.stubtest quorvel._core
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-asan test-tsan test-python

bench: install
	$(PYTHON) bench/run.py

clean:
	rm -rf build
