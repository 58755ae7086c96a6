# make run   set-up, build the program and tessik only, in the optimised tree (build-release/),
#            start mivo-desktop; `make run CONFIG=debug` builds and starts the debug program
# make test  set-up, build everything (tests and benchmarks too), every test
# CONFIG=debug (default of build and test, build/), asan (ASan+UBSan, build-asan/), tsan
# (ThreadSanitizer tests only, build-tsan/) or release (default of run, build-release/).
# The program a person runs is the optimised one: in the debug and sanitizer trees an unchecked
# Result aborts the program, which is a developer's check and must not end a person's session.
ifeq ($(origin CONFIG),undefined)
  RUN_CONFIG := release
else
  RUN_CONFIG := $(CONFIG)
endif
CONFIG ?= debug
# One compile or link of a sanitizer tree can take 1.5 GB: no more jobs than the memory holds.
MEMORY_JOBS := $(shell n=$$(nproc); m=$$(awk '/MemAvailable/ {print int($$2 / 1572864)}' /proc/meminfo); \
  [ "$$m" -ge 1 ] || m=1; echo $$(( n < m ? n : m )))
JOBS ?= $(MEMORY_JOBS)

ifeq ($(CONFIG),debug)
  BUILD_DIR ?= build
  # Precompiled headers took ~6 of a debug tree's 14 GB, and full debug info most of the rest;
  # several trees side by side filled the disk. Line tables keep backtraces readable.
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DMIVO_PCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
else ifeq ($(CONFIG),asan)
  BUILD_DIR ?= build-asan
  # Line tables are enough for sanitizer reports and keep the trees and links small.
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DMIVO_SANITIZE=address -DMIVO_PCH=OFF -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
else ifeq ($(CONFIG),tsan)
  BUILD_DIR ?= build-tsan
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=Debug -DMIVO_SANITIZE=thread -DMIVO_PCH=OFF -DMIVO_TSAN_TESTS_ONLY=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1
  BUILD_TARGET := --target mivo_all_tests
else ifeq ($(CONFIG),release)
  BUILD_DIR ?= build-release
  CMAKE_FLAGS := -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIVO_PCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
                 "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
else
  $(error CONFIG must be debug, asan, tsan or release)
endif
# What `make run` needs: the program and the probe it starts, none of the tests or benchmarks.
RUN_TARGETS ?= --target mivo_desktop tessik
ifneq ($(CI),)
  CMAKE_FLAGS += -DMIVO_WERROR=ON
endif

export CCACHE_DIR ?= $(HOME)/.cache/mivo-ccache
# Paths inside the checkout hash as relative ones, so a clone elsewhere (CI's) reuses the cache.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= true
export CCACHE_SLOPPINESS ?= pch_defines,time_macros,include_file_mtime,include_file_ctime

.PHONY: deps configure build test run run-tree bench clean
deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(BUILD_TARGET)

test: build
	@scripts/run-tests $(BUILD_DIR) $(JOBS)

run:
	@$(MAKE) --no-print-directory CONFIG=$(RUN_CONFIG) run-tree

# The tree CONFIG names: the program and tessik built, the program started.
run-tree: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(RUN_TARGETS)
	@$(BUILD_DIR)/bin/mivo-desktop

bench: CONFIG := release
bench:
	@$(MAKE) --no-print-directory CONFIG=release build
	@for b in build-release/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	@rm -rf build build-asan build-tsan build-release
