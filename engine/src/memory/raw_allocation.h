#pragma once
// The C runtime's own allocation functions. Every program is linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free (and the rest), which sends each call of
// those to the hooks in allocation_hooks.cpp and leaves the originals reachable under
// these names.
#include <cstddef>

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* block, std::size_t size);
void __real_free(void* block);
}
