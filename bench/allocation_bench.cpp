// What the allocation hooks cost: a malloc/free pair and a new/delete pair through them,
// outside any limit and inside one, against the C runtime's own pair in the same run.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "memory/allocation_limit.h"
#include "memory/raw_allocation.h"

namespace {

using lumaret::AllocationLimit;

void BM_RuntimeMallocFree(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void* block = __real_malloc(size);
    benchmark::DoNotOptimize(block);
    __real_free(block);
  }
}

void BM_HookedMallocFree(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

void BM_HookedNewDelete(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  for (auto _ : state) {
    char* block = new char[size];
    benchmark::DoNotOptimize(block);
    delete[] block;
  }
}

void BM_MallocFreeInsideALimit(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  AllocationLimit limit(uint64_t(1) << 29);
  for (auto _ : state) {
    void* block = std::malloc(size);
    benchmark::DoNotOptimize(block);
    std::free(block);
  }
}

BENCHMARK(BM_RuntimeMallocFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_HookedMallocFree)->Arg(64)->Arg(4096);
BENCHMARK(BM_HookedNewDelete)->Arg(64)->Arg(4096);
BENCHMARK(BM_MallocFreeInsideALimit)->Arg(64)->Arg(4096);

}  // namespace
