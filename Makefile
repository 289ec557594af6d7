BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= 2
SAN_BUILD ?= build-asan
SAN_CXX ?= clang++-14
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

# ccache, where installed, makes recompiling unchanged sources cheap. Looked up when a recipe
# runs, after deps may have installed it.
LAUNCHER = -DCMAKE_CXX_COMPILER_LAUNCHER=$$(command -v ccache || true)
CTEST = ctest --output-on-failure -j $(JOBS) --timeout 300

.PHONY: all deps configure build check sanitize test demo bench fuzz fuzz-build deb image format clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORVO_WERROR=ON $(LAUNCHER)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The developer's loop: one build, every unit and end-to-end test, the layering check and the
# check of the documentation's links. The package and image tests are left out: whatever package
# lies in $(BUILD)/deb may be older than the code.
check: build
	cd $(BUILD) && $(CTEST) -LE 'package|image'

# The library and the fuzz targets under AddressSanitizer and UndefinedBehaviorSanitizer, each
# target replaying its committed corpus once. Clang at -O0 compiles it in about 60% of the time
# GCC at -O0 takes, and keeps the code building with a second compiler; the replay is short.
sanitize: deps
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(SAN_CXX) -DCMAKE_BUILD_TYPE=Debug \
	  -DORVO_SANITIZE=ON -DORVO_TESTS=OFF -DORVO_WERROR=ON $(LAUNCHER)
	cmake --build $(SAN_BUILD) -j $(JOBS)
	cd $(SAN_BUILD) && $(CTEST)

# What CI runs: check, the corpora under the sanitizers, then the Debian package built and
# tested, and the container image built from it and run. Cheapest first, so that a broken test
# fails before the longer compiles.
test: check sanitize deb
	cd $(BUILD) && $(CTEST) -L 'package|image'

deb: deps
	bash packaging/build-deb $(BUILD)

# orvo-zade:VERSION in buildah's storage, from the package just built (deploy/container/).
image: deb
	bash deploy/container/build-image $(BUILD)

# Real fuzzing needs libFuzzer, hence clang and a build of its own.
fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DORVO_FUZZ=ON -DORVO_WERROR=ON $(LAUNCHER)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run $(FUZZ_BUILD)

# The service, the stand-in peers and the decode tool only: no test or benchmark is compiled
# before the tour starts.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target orvo-zade orvo-zade-standin orvo-zade-decode
	BUILD=$(BUILD) bash scripts/demo

bench: build
	bash bench/run

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(FUZZ_BUILD)
