# `make demo` and `make test` each install what is missing, build, and run.
SHELL := /bin/bash
VENV := .venv
PY := $(VENV)/bin/python
PIP := $(VENV)/bin/pip
BUILD_DIR := build/py
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
DEB_PACKAGES := libeigen3-dev libpcre2-dev libgtest-dev libbenchmark-dev libnlopt-dev pkg-config
SUDO := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

.PHONY: demo test deps venv install cpp-test py-test sanitize bench clean

# Another install (unattended upgrades, a second make) may hold the package manager's locks.
# apt-get waits up to APT_WAIT seconds for the dpkg lock itself; `apt-get update` tries the
# lists lock only once, so it is retried while a lock is why it failed, up to APT_WAIT seconds.
APT_WAIT ?= 300
APT_GET := $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$(APT_WAIT)

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  waited=0; \
	  until out=$$($(APT_GET) update -qq 2>&1); do \
	    if ! grep -qi "lock" <<<"$$out" || [ $$waited -ge $(APT_WAIT) ]; then \
	      echo "$$out" >&2; exit 1; fi; \
	    echo "waiting for another package manager to release its lock"; \
	    sleep 5; waited=$$((waited + 5)); \
	  done; \
	  $(APT_GET) install -y -qq $$missing; \
	fi

$(VENV)/.ready: pyproject.toml
	python3 -m venv $(VENV)
	$(PIP) install -q --upgrade pip
	$(PIP) install -q "scikit-build-core>=0.10" cmake ninja pytest numpy scipy statsmodels
	touch $@

venv: $(VENV)/.ready

# One build serves the C++ tests and the installed module: scikit-build-core builds into
# $(BUILD_DIR) with the tests switched on, and ctest runs there afterwards.
install: deps venv
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PIP) install -q --no-build-isolation \
	  -C build-dir=$(BUILD_DIR) -C cmake.define.VELTRA_TESTS=$(if $(TESTS),ON,OFF) .

cpp-test:
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

py-test:
	cd tests/python && ../../$(PY) -m pytest -q -x

test:
	$(MAKE) install TESTS=1
	$(MAKE) cpp-test
	$(MAKE) py-test

# The C++ tests and the Python tests under AddressSanitizer and UBSan, in a build of their own
# ($(SANITIZE_DIR)); `make test` and the installed module are untouched. The sanitized module is
# staged beside the package's __init__.py and put first on PYTHONPATH. The interpreter itself is
# not instrumented, so the ASan runtime is preloaded into it (with libstdc++, whose __cxa_throw
# ASan must find at start-up to pass C++ exceptions), and PYTHONMALLOC=malloc gives every Python
# object to ASan's allocator, so that a use of a freed object is caught. CPython keeps some
# memory until exit by design: leak checking is off for Python, on for the C++ tests. pytest
# captures at the sys level only, so a sanitizer report reaches the terminal.
SANITIZE_DIR := build/sanitize
SANITIZE_UBSAN := halt_on_error=1:print_stacktrace=1
# -O1 with line tables only: at -O2 -g the instrumented dual-number instances of the family
# formulas took the compiler most of an hour (one file, 5 GB); -O1 -g1 takes about a minute and
# still gives file and line in every report. NDEBUG stays off, so that assert() and Eigen's own
# dimension and range checks run here: a block-size mismatch aborts instead of going unseen.
SANITIZE_OPT := -O1 -g1
sanitize: deps venv
	$(VENV)/bin/cmake -S . -B $(SANITIZE_DIR) -DVELTRA_TESTS=ON -DVELTRA_SANITIZE=address,undefined \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$(SANITIZE_OPT)" \
	  -DPython_EXECUTABLE=$(abspath $(PY))
	$(VENV)/bin/cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=$(SANITIZE_UBSAN) \
	  $(VENV)/bin/ctest --test-dir $(SANITIZE_DIR) --output-on-failure -j $(JOBS)
	rm -rf $(SANITIZE_DIR)/stage
	$(VENV)/bin/cmake --install $(SANITIZE_DIR) --prefix $(SANITIZE_DIR)/stage
	cp python/veltra/*.py $(SANITIZE_DIR)/stage/veltra/
	cd tests/python && export PYTHONPATH=$(abspath $(SANITIZE_DIR)/stage) PYTHONMALLOC=malloc \
	  LD_PRELOAD="$$(gcc -print-file-name=libasan.so) $$(gcc -print-file-name=libstdc++.so)" \
	  ASAN_OPTIONS=detect_leaks=0 \
	  UBSAN_OPTIONS=$(SANITIZE_UBSAN) && \
	  ../../$(PY) -c 'import sys, veltra._native as m; sys.exit(not m.__file__.startswith(sys.argv[1]))' \
	    "$$PYTHONPATH" && \
	  ../../$(PY) -m pytest -q -x --capture=sys $(SANITIZE_PYTEST)

demo: install
	$(PY) examples/demo.py

bench: deps venv
	cmake -S . -B build/bench -DVELTRA_BENCH=ON -DVELTRA_PYTHON=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j $(JOBS)

clean:
	rm -rf build $(VENV)
