BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= 2
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

# ccache, where installed, makes recompiling unchanged sources cheap. Looked up when a recipe
# runs, after deps may have installed it.
LAUNCHER = -DCMAKE_CXX_COMPILER_LAUNCHER=$$(command -v ccache || true)

.PHONY: all deps configure build test demo bench fuzz fuzz-build deb format clean

all: build

deps:
	bash scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORVO_WERROR=ON $(LAUNCHER)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test (the package's included), then every committed fuzz input replayed under the
# sanitizers.
test: build fuzz-build deb
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300
	cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

fuzz-build: deps
	cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-14 -DORVO_FUZZ=ON -DORVO_WERROR=ON $(LAUNCHER)
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

deb: deps
	bash packaging/build-deb $(BUILD)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run $(FUZZ_BUILD)

demo: build
	BUILD=$(BUILD) bash scripts/demo

bench: build
	bash bench/run

format:
	find src tests tools bench fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
