# Set-up and everyday commands (README.md); what each target builds and
# proves is in docs/CONTRIBUTING.md.
MAKEFLAGS += --no-print-directory
BUILD      ?= build
ASAN_BUILD ?= build/asan
JOBS       ?= $(shell nproc)
# The suite waits on protocol deadlines in several tests; run them side by side.
CTEST_JOBS ?= 8
FUZZ_SECONDS ?= 60

BUILD_PACKAGES = cmake g++ make
# Static user-mode qemu: qemu-user-static up to Debian 13, qemu-user after.
QEMU_USER      = 'qemu-user-static|qemu-user'
DEMO_PACKAGES  = $(BUILD_PACKAGES) libjpeg-turbo-progs netpbm
# man-db: man -w finds the libraries' pages by function; pkgconf builds
# their examples as a program of someone else's would be.
CHECK_PACKAGES = $(DEMO_PACKAGES) libgtest-dev mandoc man-db pkgconf
# libclang-rt-dev is the sanitizer runtime of the release's default clang,
# llvm its llvm-symbolizer (reports with source lines).
FUZZ_PACKAGES  = $(BUILD_PACKAGES) clang libclang-rt-dev llvm
LINT_PACKAGES  = $(BUILD_PACKAGES) clang-format clang-tidy
CHECK32_PACKAGES = $(CHECK_PACKAGES) g++-multilib googletest $(QEMU_USER)
DEB_PACKAGES   = $(BUILD_PACKAGES) build-essential debhelper dpkg-dev fakeroot lintian
BENCH_PACKAGES = $(DEMO_PACKAGES) hyperfine time
SERIAL_PACKAGES = $(BUILD_PACKAGES) qemu-system-x86 busybox-static cpio xz-utils zstd
FRESH_PACKAGES = mmdebstrap piuparts procps

# make check-cross ARCH=aarch64|s390x: clang against Debian's cross sysroots
# (not the g++-<triplet> packages, which conflict with g++-multilib).  The
# C++ library's sysroot is that of the release's gcc, whose major version
# names it (12 on Debian 12, 14 on Debian 13): read from the gcc installed.
ARCH ?= aarch64
DEBIAN_ARCH_aarch64 = arm64
DEBIAN_ARCH_s390x = s390x
CROSS_PACKAGES = $(CHECK_PACKAGES) clang googletest $(QEMU_USER) binutils-$(ARCH)-linux-gnu \
                 libc6-dev-$(DEBIAN_ARCH_$(ARCH))-cross
CROSS_GCC_PACKAGES = $(foreach p,libstdc++-$$v-dev libgcc-$$v-dev,$(p)-$(DEBIAN_ARCH_$(ARCH))-cross)

.PHONY: all build demo check check32 check-cross check-deb deb test test-asan fuzz bench \
        install uninstall lint clean check-serial check-fresh

# $(call configure_and_build,DIR,CMAKE-OPTIONS[,TARGETS]): all of the
# build's default (the product alone, without the tests) unless TARGETS.
define configure_and_build
	cmake -S . -B $(1) $(2)
	cmake --build $(1) -j$(JOBS)$(if $(3), --target $(3))
endef

all: build

build:
	@scripts/ensure-packages $(BUILD_PACKAGES)
	$(call configure_and_build,$(BUILD),-DCAMKIT_TESTS=OFF)

# The tour: builds the six programs (ready in build/bin/ for use after
# it) and the simulator, then runs scripts/demo, which runs five of them,
# all but k++, and the simulator.
demo:
	@scripts/ensure-packages $(DEMO_PACKAGES)
	@cmake -S . -B $(BUILD) -DCAMKIT_TESTS=OFF --log-level=WARNING > /dev/null
	@cmake --build $(BUILD) -j$(JOBS) --target programs camsim
	@echo
	@scripts/demo

check:
	@scripts/ensure-packages $(CHECK_PACKAGES) $(DEB_PACKAGES)
	$(MAKE) test test-asan check-deb

# The whole suite built for i386 and run under qemu-i386.
check32:
	@scripts/ensure-packages $(CHECK32_PACKAGES)
	scripts/check-arch i386 $(BUILD)/i386

# The whole suite built for ARCH and run under qemu-ARCH.
check-cross:
	@test -n "$(DEBIAN_ARCH_$(ARCH))" || { echo "ARCH must be aarch64 or s390x"; exit 2; }
	@scripts/ensure-packages $(BUILD_PACKAGES)
	@v=$$(gcc -dumpversion | cut -d. -f1) && scripts/ensure-packages $(CROSS_PACKAGES) $(CROSS_GCC_PACKAGES)
	scripts/check-arch $(ARCH) $(BUILD)/$(ARCH)

# make demo and make check on a fresh minimal Debian root, and piuparts:
# make check-fresh [SUITE=bookworm|trixie|testing] [TARGETS="check lint ..."]
SUITE ?= bookworm
TARGETS ?= check
check-fresh:
	@scripts/ensure-packages $(FRESH_PACKAGES)
	scripts/check-fresh $(SUITE) $(TARGETS)

# The Debian packages, built with debhelper from a copy of the tree; their
# paths are printed.
deb:
	@scripts/ensure-packages $(DEB_PACKAGES)
	@scripts/build-deb $(BUILD)/deb

# Their files, owners and modes, lintian, and an install and purge with apt.
check-deb:
	@scripts/ensure-packages $(DEB_PACKAGES)
	debs=$$(scripts/build-deb $(BUILD)/deb) && scripts/test-deb $$debs

# tolwipe and the link library on the kernel's 8250 and ftdi_sio drivers,
# in a qemu guest, with each release's kernel (see rigs/serialvm/check-serial).
KERNELS ?= bookworm trixie
check-serial:
	@scripts/ensure-packages $(SERIAL_PACKAGES)
	$(call configure_and_build,$(BUILD)/serial,-DCAMKIT_TESTS=OFF,tolwipe lineprobe camsim)
	rigs/serialvm/check-serial $(BUILD)/serial $(KERNELS)

test:
	$(call configure_and_build,$(BUILD),-DCAMKIT_TESTS=ON)
	cd $(BUILD) && ctest -j$(CTEST_JOBS) --output-on-failure

test-asan:
	$(call configure_and_build,$(ASAN_BUILD),-DCAMKIT_TESTS=ON -DCAMKIT_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
	cd $(ASAN_BUILD) && ctest -j$(CTEST_JOBS) --output-on-failure

fuzz:
	@scripts/ensure-packages $(FUZZ_PACKAGES)
	cmake -S rigs/fuzz -B $(BUILD)/fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang
	cmake --build $(BUILD)/fuzz -j$(JOBS)
	scripts/fuzz $(BUILD)/fuzz $(FUZZ_SECONDS)

bench:
	@scripts/ensure-packages $(BENCH_PACKAGES)
	$(call configure_and_build,$(BUILD),-DCAMKIT_TESTS=OFF,programs bench_rigs)
	rigs/bench/camtools.sh
	rigs/bench/tolwipe.sh
	rigs/bench/block.sh
	rigs/bench/commands.sh
	rigs/bench/kpp.sh

lint:
	@scripts/ensure-packages $(LINT_PACKAGES)
	cmake -S . -B $(BUILD)/lint -DCAMKIT_TESTS=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > /dev/null
	scripts/lint $(BUILD)/lint

# make install [PREFIX=/usr/local] [DESTDIR=/tmp/stage]
PREFIX ?= /usr/local
install: build
	DESTDIR=$(DESTDIR) cmake --install $(BUILD) --prefix $(PREFIX)

# Removes what the last install wrote (its manifest is in the build tree).
uninstall:
	@test -f $(BUILD)/install_manifest.txt || { echo "nothing installed from $(BUILD)"; exit 1; }
	sed 's|^|$(DESTDIR)|' $(BUILD)/install_manifest.txt | xargs rm -fv

clean:
	rm -rf $(BUILD) demo-out
