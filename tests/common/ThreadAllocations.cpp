#include "ThreadAllocations.h"

#if !defined(_WIN32)

#include <cstdlib>
#include <new>

namespace {
thread_local size_t t_allocations = 0;
thread_local bool t_refuse = false;
} // namespace

namespace velk_test {

size_t ThreadAllocations() {
    return t_allocations;
}

void RefuseThreadAllocations(bool refuse) {
    t_refuse = refuse;
}

} // namespace velk_test

void* operator new(std::size_t size) {
    ++t_allocations;
    if (t_refuse) {
        throw std::bad_alloc();
    }
    if (void* memory = std::malloc(size != 0 ? size : 1)) {
        return memory;
    }
    throw std::bad_alloc();
}

// The library's own `new (std::nothrow)` must meet the delete below too.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    ++t_allocations;
    return t_refuse ? nullptr : std::malloc(size != 0 ? size : 1);
}

// The replacements allocate with malloc and release with free, as a pair. GCC at -Os inlines
// them into their callers and then takes the free for a mismatch with operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    std::free(memory);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif
