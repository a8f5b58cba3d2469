# Entry points; see README.md.
BUILD ?= build
WIN_BUILD ?= build-windows
WIN_STAGE = $(WIN_BUILD)/lumaret-mcp-windows-x64
JOBS ?= $(shell nproc)

.PHONY: setup build windows run test test-sanitize fuzz fuzz-explore fuzz-build bench compare-windows clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Windows x64, cross-compiled; the staged folder is what a Windows user copies.
windows: setup
	@cmake -S . -B $(WIN_BUILD) -DCMAKE_BUILD_TYPE=Release \
	    -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
	@cmake --build $(WIN_BUILD) -j $(JOBS)
	@rm -rf $(WIN_STAGE) && mkdir -p $(WIN_STAGE)
	@cp $(WIN_BUILD)/bin/lumaret-mcp.exe $(WIN_BUILD)/bin/*.dll $(WIN_STAGE)/
	@echo "Windows build staged in $(WIN_STAGE)" >&2

# Build output goes to stderr: stdout belongs to the MCP client.
run:
	@$(MAKE) --no-print-directory build >&2
	@exec $(BUILD)/server/lumaret-mcp

# The Linux suite, then the same suite built for Windows and run under Wine; both always run.
test: build
	@status=0; \
	(cd $(BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	$(MAKE) --no-print-directory windows || exit 1; \
	(cd $(WIN_BUILD) && ctest --output-on-failure -j $(JOBS)) || status=1; \
	$(MAKE) --no-print-directory test-sanitize || status=1; \
	$(MAKE) --no-print-directory fuzz || status=1; \
	exit $$status

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_BUILD ?= build-asan
test-sanitize: setup
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Release -DLUMARET_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	@cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Each fuzz target: its committed and seed inputs replayed, then a fixed number of seeded
# runs, so a commit gets the same result on any machine; fails on any finding. Built with
# clang. fuzz-explore fuzzes each target for FUZZ_SECONDS instead.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
fuzz: fuzz-build
	@env -u FUZZ_SECONDS bash fuzz/run.sh $(FUZZ_BUILD)

fuzz-explore: fuzz-build
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash fuzz/run.sh $(FUZZ_BUILD)

fuzz-build: setup
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=Release -DLUMARET_FUZZ=ON \
	  -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers

bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# The Windows build under Wine against the Linux build: start-up, split_scan, one upscaled tile.
compare-windows: build windows
	@$(BUILD)/bench/compare_windows $(WIN_BUILD)

clean:
	rm -rf $(BUILD) $(WIN_BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
