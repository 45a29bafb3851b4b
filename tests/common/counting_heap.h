// A test program's own operator new and delete, counting what is taken while a measurement runs:
// the calls on every thread, the calls on the measuring thread alone, and the most bytes live at
// once. Include it in exactly one source file of a program (it defines the global operators).
#pragma once

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace heap {

inline std::atomic<bool> counting{false};
inline std::atomic<long long> calls{0};
inline std::atomic<long long> live{0};
inline std::atomic<long long> peak{0};
inline thread_local bool threadCounting = false;
inline thread_local long long threadCalls = 0;

inline void* take(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (threadCounting) {
        ++threadCalls;
    }
    if (p != nullptr && counting.load(std::memory_order_relaxed)) {
        calls.fetch_add(1, std::memory_order_relaxed);
        long long now = live += static_cast<long long>(malloc_usable_size(p));
        long long seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return p;
}

inline void give(void* p) {
    if (p != nullptr && counting.load(std::memory_order_relaxed)) {
        live -= static_cast<long long>(malloc_usable_size(p));
    }
    std::free(p);
}

// Allocations made by f on every thread of the program.
template <class F>
long long allocations(F&& f) {
    calls = 0;
    counting = true;
    f();
    counting = false;
    return calls.load();
}

// Allocations made by f on the calling thread alone.
template <class F>
long long thread_allocations(F&& f) {
    threadCalls = 0;
    threadCounting = true;
    f();
    threadCounting = false;
    return threadCalls;
}

// The most bytes taken at once while f runs, beyond what was taken before.
template <class F>
long long peak_of(F&& f) {
    live = 0;
    peak = 0;
    counting = true;
    f();
    counting = false;
    return peak;
}

}  // namespace heap

void* operator new(size_t n) {
    void* p = heap::take(n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](size_t n) {
    return operator new(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    return heap::take(n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    return heap::take(n);
}
void operator delete(void* p) noexcept {
    heap::give(p);
}
void operator delete[](void* p) noexcept {
    heap::give(p);
}
void operator delete(void* p, size_t) noexcept {
    heap::give(p);
}
void operator delete[](void* p, size_t) noexcept {
    heap::give(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    heap::give(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    heap::give(p);
}
