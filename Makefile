# Newcomer contract: `make run` starts the service on its defaults, `make test`
# builds and runs every test. Both install missing Debian packages first.
PRESET ?= release
ARGS ?=
JOBS ?= $(shell nproc)

.PHONY: deps build run test test-asan bench fuzz format clean install package

deps:
	@bash scripts/install-deps.sh

build/$(PRESET)/build.ninja: CMakeLists.txt CMakePresets.json
	cmake --preset $(PRESET) >/dev/null

build: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS)

run: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target kestrune
	./build/$(PRESET)/kestrune $(ARGS)

test: build
	ctest --preset $(PRESET)

# The binary, the systemd unit, the docs and the configuration template (an
# existing configuration is kept): `make install [PREFIX=/usr] [DESTDIR=dir]`.
# With PREFIX=/usr the configuration goes to /etc, else to $(PREFIX)/etc.
PREFIX ?= /usr/local
install: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target kestrune
	DESTDIR="$(DESTDIR)" cmake --install build/$(PRESET) --prefix "$(PREFIX)"

# The Debian package: build/$(PRESET)/kestrune_<version>_<arch>.deb
package: deps build/$(PRESET)/build.ninja
	cmake --build --preset $(PRESET) -j $(JOBS) --target kestrune
	cd build/$(PRESET) && cpack -G DEB

test-asan:
	$(MAKE) test PRESET=asan

bench:
	@bash scripts/install-deps.sh --bench
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS) --target bench_targets
	bash bench/run.sh build/bench

# libFuzzer targets (clang, fuzz preset), each run FUZZ_SECONDS (default 60);
# FUZZ_TARGETS names a subset. Findings land in build/fuzz/artifacts/.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh

format:
	clang-format -i $$(git ls-files '*.cpp' '*.hpp')

clean:
	rm -rf build
