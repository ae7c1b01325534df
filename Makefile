# The front door: make run, make test, make build, make bench, make install, make deb; the lab
# of network namespaces: make lab, make lab-demo; and the checks that find what tests do not:
# make fuzz, make tsan, make soak.
BUILD      ?= build
TESTBUILD  ?= build-test
DEBBUILD   ?= build-deb
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr
DESTDIR    ?=
FUZZBUILD  ?= build-fuzz
TSANBUILD  ?= build-tsan
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= control ipfw conf kernel route http plain_line secure_line
SOAK_SECONDS ?= 600
SOAK_SESSIONS ?= 1000
SOAK_RESTARTS ?= 3

.PHONY: all deps build run test bench install deb clean fuzz fuzz-smoke fuzz-seeds tsan soak

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p /tmp/trelk-demo/state
	build/trelk -f examples/demo.conf

# The daemon on this kernel, in the gateway of the lab (scripts/lab): the lab is made if it is
# not up, and the daemon runs in the foreground in its gateway namespace on examples/lab.conf
# (needs root). Ctrl-C stops the daemon; "scripts/lab down" removes the lab. lab-run does the
# same without building (the lab's tests run it on their own build and configuration).
# lab-demo, in another terminal while make lab runs: adds an own-pipe client and two clients
# sharing a queue to that daemon, runs iperf3 through them each way, prints configured against
# measured rates, and deletes its clients again (scripts/lab-demo; DEMO_SECONDS per run, 5).
LAB_PREFIX := $(if $(TRELK_LAB_PREFIX),$(TRELK_LAB_PREFIX),trelk)
LAB_CONF   ?= examples/lab.conf
.PHONY: lab lab-run lab-demo
lab: build
	@$(MAKE) --no-print-directory lab-run

lab-run:
	@mkdir -p /tmp/trelk-lab
	@scripts/lab up
	@echo "traffic: scripts/lab exec cl ping -c 3 10.77.2.2    (clients 10.77.1.10-13, server 10.77.2.2: iperf3, socat ...)"
	@echo "clients: scripts/lab exec gw $(BUILD)/trelkctl add 1 alice 10.77.1.10 3 1 512 2048 0 1 0 0 0    (then show, info, del 1 3)"
	@echo "shaping: make lab-demo    (in another terminal: iperf3 through an own-pipe client and a shared pair, configured against measured rates)"
	@ip netns exec $(LAB_PREFIX)-gw $(BUILD)/trelk -f $(LAB_CONF)

lab-demo:
	@BUILD=$(BUILD) LAB_CONF=$(LAB_CONF) TRELK_LAB_PREFIX=$(LAB_PREFIX) scripts/lab-demo

$(TESTBUILD)/build.ninja:
	cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELK_SANITIZE=ON

test: deps $(TESTBUILD)/build.ninja
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600
	@$(MAKE) --no-print-directory fuzz-smoke

bench: build
	@# Under a private system-logger socket that drops entries: without a logger every entry
	@# falls back to a console write, which would swamp the figures (needs root for unshare).
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; bench/registry/with-syslog-sink.sh "$$b"; }; done

# The binaries, /etc/trelk, the systemd unit, the manual pages and the docs, under DESTDIR if
# given: make install DESTDIR=/tmp/stage. An existing /etc/trelk/trelk.conf is kept.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package from a Release build of its own: $(DEBBUILD)/trelk_VERSION_ARCH.deb, its
# debugging symbols in $(DEBBUILD)/trelk-dbgsym_VERSION_ARCH.ddeb, checked by lintian (an error
# fails the target). MAINTAINER='Name <address>' sets the package's Maintainer field (else
# DEBFULLNAME and DEBEMAIL, else the last commit's author).
MAINTAINER ?=
$(DEBBUILD)/build.ninja:
	cmake -S . -B $(DEBBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr

deb: deps $(DEBBUILD)/build.ninja
	$(if $(MAINTAINER),cmake -S . -B $(DEBBUILD) "-DTRELK_MAINTAINER=$(MAINTAINER)")
	cmake --build $(DEBBUILD) -j $(JOBS)
	cd $(DEBBUILD) && cpack -G DEB
	@ls $(DEBBUILD)/*.deb $(DEBBUILD)/*.ddeb
	tests/install/install_test.sh hardening . $(DEBBUILD)
	lintian --fail-on error $(DEBBUILD)/trelk_*.deb

# libFuzzer targets (clang): each runs FUZZ_SECONDS; a finding fails the run (scripts/run-fuzz).
# The same clang build compiles the daemon and its tools with -Wthread-safety as an error, so
# make test (through fuzz-smoke) fails on a broken lock contract.
$(FUZZBUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S . -B $(FUZZBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_FUZZ=ON

fuzz: deps $(FUZZBUILD)/build.ninja
	cmake --build $(FUZZBUILD) --target trelk_fuzzers trelk trelkctl trelk-ipfw trelk-sim -j $(JOBS)
	scripts/run-fuzz $(FUZZBUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# The short run make test ends with.
fuzz-smoke:
	@if command -v clang++ >/dev/null; then $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=5; \
	else echo "fuzz: clang++ missing (scripts/install-deps installs it); fuzz run skipped"; fi

# Rewrites the seed corpora from the test tables (needs a build for trelk-ipfw).
fuzz-seeds: build
	tests/fuzz/make_seeds.py --trelk-ipfw $(BUILD)/trelk-ipfw

# ThreadSanitizer over the threaded unit tests and the end-to-end tests (scripts/run-tsan).
$(TSANBUILD)/build.ninja:
	cmake -S . -B $(TSANBUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELK_TSAN=ON

tsan: deps $(TSANBUILD)/build.ninja
	cmake --build $(TSANBUILD) -j $(JOBS)
	scripts/run-tsan $(TSANBUILD)

# Bounded load on loopback against the real daemon, on a simulated host served beside it, with
# SOAK_RESTARTS restarts of the daemon (SIGKILL and SIGTERM, the state kept in its temporary
# directory) spread over the run: make soak SOAK_SECONDS=30 for a short one, SOAK_RESTARTS=0 for
# none (bench/soak/soak.py --help for the rest).
soak: build
	python3 bench/soak/soak.py --bin $(BUILD) --seconds $(SOAK_SECONDS) --sessions $(SOAK_SESSIONS) \
		--restarts $(SOAK_RESTARTS)

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(DEBBUILD) $(FUZZBUILD) $(TSANBUILD)
