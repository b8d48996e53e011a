# The two commands of the README: `make demo` and `make test`. Both set up from nothing.
PYTHON ?= python3
VENV ?= .venv
ASAN_VENV ?= .venv-asan
PIP_FLAGS ?= --disable-pip-version-check -q
BUILD ?= build/dev
TARGETS ?= all
PY = $(VENV)/bin/python

.PHONY: demo test bench sanitize dev clean install

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install $(PIP_FLAGS) --upgrade pip

# Installs the package (with its test and benchmark extras) into the virtual environment.
install: $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_FLAGS) '.[test,fernet,bench]'

demo: install
	cd examples && ../$(PY) demo.py

test: install
	cd tests && ../$(PY) -m pytest -q

bench: install
	$(PY) benchmarks/run.py

# The whole suite on an AddressSanitizer + UndefinedBehaviorSanitizer build.
sanitize:
	test -x $(ASAN_VENV)/bin/python || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/pip install $(PIP_FLAGS) -C cmake.define.VELMO_SANITIZE=ON \
	    -C cmake.build-type=Debug -C build-dir=build/asan '.[test,fernet]'
	cd tests && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    PYTHONMALLOC=malloc LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	    ../$(ASAN_VENV)/bin/python -m pytest -q -p no:faulthandler

# Development build: compiles the modules in place under src/, so `PYTHONPATH=src` runs them.
# `make dev VENV=... BUILD=build/dev-x TARGETS=velmo_utils_objects` builds one module.
$(VENV)/.dev-tools: $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_FLAGS) 'nanobind>=3,<4' cmake ninja pyyaml yamllint cryptography pytest setuptools
	touch $@

dev: $(VENV)/.dev-tools
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DVELMO_INPLACE=ON -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null
	$(VENV)/bin/cmake --build $(BUILD) --target $(TARGETS)

clean:
	rm -rf build $(VENV) $(ASAN_VENV)
	find src -name '*.so' -delete
