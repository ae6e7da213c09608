/*
 * Takes the place of the C library's malloc, calloc and realloc for the whole program, adding one
 * to a shared counter and then forwarding to glibc's own __libc_ entry points, which keeps the
 * wrappers from calling themselves.
 */
#include "alloc_counter.h"

#include <atomic>
#include <cstdlib>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
}

namespace {
// Constant-initialised, so allocations made by static constructors before main are counted too.
std::atomic<uint64_t> allocations{0};
}

extern "C" void *malloc(size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void *calloc(size_t count, size_t size) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
extern "C" void *realloc(void *pointer, size_t size) noexcept {
    // Every call counts as one, even when the block shrinks or stays in place.
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(pointer, size);
}

namespace alloc_counter {

uint64_t Count() {
    return allocations.load(std::memory_order_relaxed);
}

bool HookInEffect() {
    // Called through a volatile pointer so the compiler cannot drop the pair.
    void *(*volatile allocate)(size_t) = malloc;
    const uint64_t before = Count();
    free(allocate(16));
    return Count() != before;
}

} // namespace alloc_counter
