# The front door: `make run` starts the demo, `make test` checks everything
# CI checks. See README.md.

SHELL := /bin/bash
JOBS ?= 2
PYTHON ?= /usr/bin/python3
FUZZ_SECONDS ?= 60

BUILD_DIR := build
ASAN_DIR := build-asan
TSAN_DIR := build-tsan
FUZZ_DIR := build-fuzz
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_WERROR=ON

# Debian packages the build, the tests and the demo need.
PACKAGES := build-essential cmake ninja-build pkg-config libtomcrypt-dev libtommath-dev \
	libgtest-dev googletest ffmpeg curl openssl python3-pytest python3-pytest-xdist chromium iproute2 util-linux \
	systemd mpv vlc-bin vlc-plugin-base
# npm installs the website's player at build time. A machine whose Node.js
# already brings npm (as the NodeSource package does, which Debian's npm would
# conflict with) keeps it; only a machine without any npm gets Debian's.
COMMANDS := npm:npm

.PHONY: build demo-build test deps unit asan tsan system run fuzz clean install

build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	ninja -C $(BUILD_DIR) -j$(JOBS)

# The demo needs the engine (its website archive is built into it) and the
# tool that writes the demo's first recordings; the test suites wait for
# `make test`.
DEMO_TARGETS := quillvane_record recording_fixture
demo-build:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)
	ninja -C $(BUILD_DIR) -j$(JOBS) $(DEMO_TARGETS)

# apt-get runs only when a package (or a command of COMMANDS) is missing.
deps:
	@missing=""; \
	for package in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$package 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$package"; \
	done; \
	for pair in $(COMMANDS); do \
	  command -v $${pair%%:*} >/dev/null || missing="$$missing $${pair#*:}"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  sudo=""; [ "$$(id -u)" -eq 0 ] || sudo=sudo; \
	  $$sudo apt-get update && \
	  $$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

unit: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure --no-tests=error -j$(JOBS)

asan:
	cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DQV_SANITIZE=ON
	ninja -C $(ASAN_DIR) -j$(JOBS)
	ctest --test-dir $(ASAN_DIR) --output-on-failure --no-tests=error -j$(JOBS)

# The unit tests under ThreadSanitizer: a data race fails its test.
tsan:
	cmake -S . -B $(TSAN_DIR) $(CMAKE_FLAGS) -DQV_TSAN=ON
	ninja -C $(TSAN_DIR) -j$(JOBS)
	ctest --test-dir $(TSAN_DIR) --output-on-failure --no-tests=error -j$(JOBS)

# The system tests need root: every daemon runs in network namespaces of its own.
# pytest's "no tests collected" (5) fails like any other failure. Most of their
# time is spent waiting on the daemons' own timers, so three run side by side;
# the tests of a module that share one world (xdist_group) stay on one worker.
SYSTEM_JOBS ?= 3
system: build
	$(PYTHON) -m pytest -q -p no:cacheprovider --durations=15 -n $(SYSTEM_JOBS) --dist loadgroup tests/system

test: deps
	$(MAKE) unit
	$(MAKE) asan
	$(MAKE) tsan
	$(MAKE) system

run: deps demo-build
	tools/demo.sh

# The executable, a commented example configuration (also put in place as the
# configuration when there is none) and the systemd unit. DESTDIR stages the
# whole tree; the unit names the paths without it.
PREFIX ?= /usr/local
SYSCONFDIR ?= /etc
UNITDIR ?= /etc/systemd/system
install: build
	install -D -m 0755 $(BUILD_DIR)/quillvane_record $(DESTDIR)$(PREFIX)/bin/quillvane_record
	install -D -m 0644 packaging/quillvane.conf.example $(DESTDIR)$(PREFIX)/share/doc/quillvane_record/quillvane.conf.example
	[ -e $(DESTDIR)$(SYSCONFDIR)/quillvane.conf ] || \
	  install -D -m 0644 packaging/quillvane.conf.example $(DESTDIR)$(SYSCONFDIR)/quillvane.conf
	mkdir -p $(DESTDIR)$(UNITDIR)
	sed -e 's|@BINDIR@|$(PREFIX)/bin|g' -e 's|@SYSCONFDIR@|$(SYSCONFDIR)|g' packaging/quillvane_record.service.in \
	  > $(DESTDIR)$(UNITDIR)/quillvane_record.service
	chmod 0644 $(DESTDIR)$(UNITDIR)/quillvane_record.service
	@echo "installed; start the service with: systemctl daemon-reload && systemctl enable --now quillvane_record"

# Builds every fuzz/*.cpp with clang and libFuzzer and runs each for
# FUZZ_SECONDS; not part of `make test`.
fuzz:
	@targets=$$(ls fuzz/*.cpp 2>/dev/null | xargs -r -n1 basename | sed 's/\.cpp$$//'); \
	if [ -z "$$targets" ]; then echo "no fuzz targets in fuzz/"; exit 0; fi; \
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQV_FUZZ=ON && \
	ninja -C $(FUZZ_DIR) -j$(JOBS) $$targets && \
	for target in $$targets; do \
	  mkdir -p $(FUZZ_DIR)/corpus/$$target; \
	  seeds=""; [ -d fuzz/corpus/$$target ] && seeds=fuzz/corpus/$$target; \
	  dict=""; [ -f fuzz/$$target.dict ] && dict=-dict=fuzz/$$target.dict; \
	  $(FUZZ_DIR)/fuzz/$$target -max_total_time=$(FUZZ_SECONDS) $$dict $(FUZZ_DIR)/corpus/$$target $$seeds || exit 1; \
	done

clean:
	rm -rf $(BUILD_DIR) $(ASAN_DIR) $(TSAN_DIR) $(FUZZ_DIR)
