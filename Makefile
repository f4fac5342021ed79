# Front door to the CMake build. See README.md.
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD_DIR ?= build
else ifeq ($(SANITIZE),address)
BUILD_DIR ?= build-asan
else ifeq ($(SANITIZE),thread)
BUILD_DIR ?= build-tsan
else
$(error SANITIZE must be address, thread or empty)
endif

BUILD_TYPE ?= RelWithDebInfo
CTEST_ARGS ?=
JOBS ?= $(shell nproc)
# Tests that wait on the daemon's real timers mostly sleep, so run more of
# them at once than there are cores.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 4 )))

DEB_PACKAGES = g++ cmake ninja-build pkg-config libncurses-dev googletest libgtest-dev \
               libgmock-dev libbenchmark-dev tmux procps man-db groff-base \
               libcpp-httplib-dev libmicrohttpd-dev nlohmann-json3-dev prometheus-cpp-dev libsqlite3-dev \
               libre2-dev nettle-dev chromium python3 curl iproute2 util-linux \
               lintian shellcheck systemd prometheus python3-jsonschema nodejs \
               nats-server libnats-dev

.PHONY: all build test deps run clean package

all: build

$(BUILD_DIR)/build.ninja:
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DSANITIZE=$(SANITIZE)

build: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	@missing=""; for p in $(DEB_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" -ne 0 ] && SUDO=sudo; \
	  $$SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -q $$missing; \
	fi

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) $(CTEST_ARGS)

# Only the outside checkers (lintian, shellcheck, systemd-analyze, promtool,
# the OpenAPI linter and schemas, axe-core), which "make test" runs too.
.PHONY: check
check: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(TEST_JOBS) \
	  -R '^(check\.|PlaneConformance\.|DashboardAccessibility\.)'

# The Debian package, into $(BUILD_DIR)/: the two programs only, not the tests.
package: $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kivoxd kivostat
	cd $(BUILD_DIR) && cpack -G DEB

# Serve from ./var in the foreground, with sample settings where none exist.
# Installs what the build needs, as "make test" does, and builds only the two
# programs: the tests are not needed to serve.
run: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kivoxd kivostat
	mkdir -p var
	[ -f var/kivoxd.conf ] || cp packaging/kivoxd.conf var/kivoxd.conf
	[ -f var/xroomlist.txt ] || cp packaging/xroomlist.txt var/xroomlist.txt
	cd var && KIVOXD_FOREGROUND=1 KIVOXD_PIDFILE=$(CURDIR)/var/kivoxd.pid ../$(BUILD_DIR)/kivoxd

# libFuzzer targets, built with clang into build-fuzz/ and run for
# FUZZ_SECONDS each; findings land in build-fuzz/artifacts/.
FUZZ_SECONDS ?= 60
FUZZ_DIR ?= build-fuzz
FUZZ_DEB_PACKAGES = clang libclang-rt-14-dev cmake ninja-build libncurses-dev

.PHONY: fuzz soak
fuzz:
	$(MAKE) deps DEB_PACKAGES="$(FUZZ_DEB_PACKAGES)"
	[ -f $(FUZZ_DIR)/build.ninja ] || CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVOX_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target kivox_fuzzers
	tests/fuzz/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# A bounded soak of the real daemon for about SOAK_SECONDS, with live event
# streams and a scrape a second, RSS sampled every SOAK_SAMPLE seconds and
# required flat after the warm-up; not part of CI. The memory soak is
# SOAK_SECONDS=1800.
SOAK_SECONDS ?= 600
SOAK_CLIENTS ?= 300
SOAK_STREAMS ?= 20
SOAK_SAMPLE ?= 30

soak: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS) --target kivoxd kivox_soak
	$(BUILD_DIR)/kivox_soak --binary $(BUILD_DIR)/kivoxd --seconds $(SOAK_SECONDS) \
	  --clients $(SOAK_CLIENTS) --streams $(SOAK_STREAMS) --sample $(SOAK_SAMPLE)

# Speed against a bare fan-out relay, and of linked servers against one
# another over a nats-server, about 30 minutes; prints one table
# (README, Performance). Always a RelWithDebInfo build in build/; never CI.
# BENCH_SCENARIOS=ipv6 (or any list of scenarios) runs only those.
.PHONY: bench
bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZE=
	cmake --build build -j $(JOBS) --target kivoxd kivox_loadgen kivox_baseline
	bench/run-bench.sh build $(BENCH_SCENARIOS)

clean:
	rm -rf build build-asan build-tsan $(FUZZ_DIR)
