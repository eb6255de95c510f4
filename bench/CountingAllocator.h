#pragma once

// Replaces the global operator new and delete with versions that count
// allocations. Include this header in exactly one source file of a benchmark
// program, then read bench::allocationCount().

#include <atomic>
#include <cstdlib>
#include <new>

namespace bench {
inline std::atomic<long long> allocationCounter{0};
inline long long allocationCount() {
    return allocationCounter.load(std::memory_order_relaxed);
}
} // namespace bench

// GCC cannot tell that these replace the global operators and warns that the
// free() below does not match the allocation it inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    bench::allocationCounter.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

#pragma GCC diagnostic pop
