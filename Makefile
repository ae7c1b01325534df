# The front door: make run, make test, make build, make bench, make install, make deb.
BUILD      ?= build
TESTBUILD  ?= build-test
DEBBUILD   ?= build-deb
JOBS       ?= $(shell nproc)
PREFIX     ?= /usr
DESTDIR    ?=

.PHONY: all deps build run test bench install deb clean

all: build

deps:
	@scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	@mkdir -p /tmp/trelk-demo
	build/trelk -f examples/demo.conf

# The daemon on this kernel, in the gateway of the lab (scripts/lab): the lab is made if it is
# not up, and the daemon runs in the foreground in its gateway namespace on examples/lab.conf
# (needs root). Ctrl-C stops the daemon; "scripts/lab down" removes the lab. lab-run does the
# same without building (the lab's tests run it on their own build and configuration).
LAB_PREFIX := $(if $(TRELK_LAB_PREFIX),$(TRELK_LAB_PREFIX),trelk)
LAB_CONF   ?= examples/lab.conf
.PHONY: lab lab-run
lab: build
	@$(MAKE) --no-print-directory lab-run

lab-run:
	@mkdir -p /tmp/trelk-lab
	@scripts/lab up
	@echo "traffic: scripts/lab exec cl ping -c 3 10.77.2.2    (clients 10.77.1.10-13, server 10.77.2.2: iperf3, socat ...)"
	@echo "clients: scripts/lab exec gw $(BUILD)/trelkctl add 1 alice 10.77.1.10 3 1 512 2048 0 1 0 0 0    (then show, info, del 1 3)"
	@ip netns exec $(LAB_PREFIX)-gw $(BUILD)/trelk -f $(LAB_CONF)

$(TESTBUILD)/build.ninja:
	cmake -S . -B $(TESTBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTRELK_SANITIZE=ON

test: deps $(TESTBUILD)/build.ninja
	cmake --build $(TESTBUILD) -j $(JOBS)
	cd $(TESTBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

bench: build
	@# Under a private system-logger socket that drops entries: without a logger every entry
	@# falls back to a console write, which would swamp the figures (needs root for unshare).
	@for b in $(BUILD)/bench/bench_*; do [ -x "$$b" ] && { echo "== $$b"; bench/registry/with-syslog-sink.sh "$$b"; }; done

# The binaries, /etc/trelk, the systemd unit, the manual pages and the docs, under DESTDIR if
# given: make install DESTDIR=/tmp/stage. An existing /etc/trelk/trelk.conf is kept.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package from a Release build of its own: $(DEBBUILD)/trelk_VERSION_ARCH.deb.
$(DEBBUILD)/build.ninja:
	cmake -S . -B $(DEBBUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr

deb: deps $(DEBBUILD)/build.ninja
	cmake --build $(DEBBUILD) -j $(JOBS)
	cd $(DEBBUILD) && cpack -G DEB
	@ls $(DEBBUILD)/*.deb

clean:
	rm -rf $(BUILD) $(TESTBUILD) $(DEBBUILD)
