# The two commands of the README: `make demo` and `make test`. Both set up from nothing.
# `make test PYTHON=/path/to/python3.13` runs the suite on another interpreter, in a virtual
# environment of its own (.venv-3.13).
PYTHON ?= python3
PYVER := $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null)
ifeq ($(PYVER),)
$(error PYTHON=$(PYTHON) does not run: name a Python 3 interpreter, e.g. PYTHON=/path/to/python3.13)
endif
VENV ?= .venv-$(PYVER)
ASAN_VENV ?= .venv-asan-$(PYVER)
PIP_FLAGS ?= --disable-pip-version-check -q
# Extra CMake settings for the package build, e.g. `-C cmake.define.VELMO_WERROR=ON` (as CI does).
BUILD_FLAGS ?=
BUILD ?= build/dev-$(PYVER)
TARGETS ?= all
PY = $(VENV)/bin/python
# What the installed build is made of: reinstalled only when one of these changed.
SOURCES := $(shell find src -name '*.cpp' -o -name '*.h' -o -name '*.py' -o -name '*.pyi' -o -name 'py.typed') \
           CMakeLists.txt pyproject.toml

.PHONY: demo test bench fuzz sanitize dev clean install FORCE

# The build flags of an environment's installed build, rewritten only when they change: a build
# made with other flags (CI's warnings-as-errors build after a plain `make test`) is made again.
%/.build-flags: FORCE
	@mkdir -p $*
	@echo '$(BUILD_FLAGS)' | cmp -s - $@ || echo '$(BUILD_FLAGS)' > $@

$(VENV)/bin/python:
	$(PYTHON) -m venv $(VENV)
	$(VENV)/bin/pip install $(PIP_FLAGS) --upgrade pip

# Installs the package (with what its tests need) into the virtual environment.
$(VENV)/.installed: $(VENV)/bin/python $(SOURCES) $(VENV)/.build-flags
	$(VENV)/bin/pip install $(PIP_FLAGS) $(BUILD_FLAGS) '.[test,fernet]'
	touch $@

install: $(VENV)/.installed

# The library road (examples/demo.py), then the `velmo datafile` command on the bundled lab
# datafile; the last line fails on purpose, to show a schema error that names file and line.
demo: install
	cd examples && VELMO_CONFIG=/dev/null ../$(PY) demo.py
	cd examples && VELMO_CONFIG=/dev/null VELMO_DEMO_SITE=rack7 ../$(VENV)/bin/velmo datafile datafiles/lab.yaml
	@echo "== Next: a schema error on purpose (a port typed 22O2); make reports it as 'Error 1 (ignored)'."
	-cd examples && VELMO_CONFIG=/dev/null PYTHONPATH=datafiles ../$(VENV)/bin/velmo datafile datafiles/testbed.yaml \
	    --schema lab_schema.check_ports --no-lint

test: install
	cd tests && ../$(PY) -m pytest -q

$(VENV)/.bench-tools: $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_FLAGS) jmespath omegaconf
	touch $@

bench: install $(VENV)/.bench-tools
	$(PY) benchmarks/run.py

# A long generated-input campaign over the parser-like entries (CI runs a short one).
fuzz: install
	cd tests && VELMO_FUZZ=long ../$(PY) -m pytest -q fuzz

# The whole suite on an AddressSanitizer + UndefinedBehaviorSanitizer build.
$(ASAN_VENV)/.installed: $(SOURCES) $(ASAN_VENV)/.build-flags
	test -x $(ASAN_VENV)/bin/python || $(PYTHON) -m venv $(ASAN_VENV)
	$(ASAN_VENV)/bin/pip install $(PIP_FLAGS) $(BUILD_FLAGS) -C cmake.define.VELMO_SANITIZE=ON \
	    -C cmake.build-type=Debug -C build-dir=build/asan-$(PYVER) '.[test,fernet]'
	touch $@

sanitize: $(ASAN_VENV)/.installed
	cd tests && ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:detect_stack_use_after_return=0:allocator_may_return_null=1 \
	    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    PYTHONMALLOC=malloc LD_PRELOAD="$$($(CXX) -print-file-name=libasan.so) $$($(CXX) -print-file-name=libstdc++.so)" \
	    ../$(ASAN_VENV)/bin/python -m pytest -q -p no:faulthandler

# Development build: compiles the modules in place under src/, so `PYTHONPATH=src` runs them.
# `make dev TARGETS=velmo_utils_objects` builds one module.
$(VENV)/.dev-tools: $(VENV)/bin/python
	$(VENV)/bin/pip install $(PIP_FLAGS) 'nanobind>=3,<4' cmake ninja pyyaml yamllint cryptography pytest 'setuptools<82' aiosmtpd hypothesis mypy types-PyYAML
	touch $@

dev: $(VENV)/.dev-tools
	$(VENV)/bin/cmake -S . -B $(BUILD) -G Ninja -DVELMO_INPLACE=ON -DPython_EXECUTABLE=$(abspath $(PY)) > /dev/null
	$(VENV)/bin/cmake --build $(BUILD) --target $(TARGETS)

clean:
	rm -rf build .venv*
	find src -name '*.so' -delete
