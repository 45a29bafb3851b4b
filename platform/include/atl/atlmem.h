// Memory managers of the class library: the IAtlMemMgr interface and the process-heap manager
// behind the default string manager and the library's temporary buffers.
#pragma once

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "atl/atlexcept.h"

namespace ATL {

// Allocate and Reallocate return null on failure; callers decide whether that raises.
class IAtlMemMgr {
public:
    virtual void* Allocate(size_t nBytes) noexcept = 0;
    virtual void Free(void* p) noexcept = 0;
    virtual void* Reallocate(void* p, size_t nBytes) noexcept = 0;
    virtual size_t GetSize(void* p) noexcept = 0;

protected:
    constexpr IAtlMemMgr() noexcept = default;
    ~IAtlMemMgr() = default;
};

// The process heap (malloc). A zero-byte request still yields a distinct block.
class CCRTHeap : public IAtlMemMgr {
public:
    constexpr CCRTHeap() noexcept = default;

    void* Allocate(size_t nBytes) noexcept override {
        return std::malloc(nBytes == 0 ? 1 : nBytes);
    }
    void Free(void* p) noexcept override { std::free(p); }
    void* Reallocate(void* p, size_t nBytes) noexcept override {
        return std::realloc(p, nBytes == 0 ? 1 : nBytes);
    }
    // Usable size of the block, which may exceed what was asked for.
    size_t GetSize(void* p) noexcept override { return p == nullptr ? 0 : malloc_usable_size(p); }
};

// The one process-heap manager shared by the library. It is never destroyed, so strings and
// buffers with static storage may still free through it while the process exits.
inline CCRTHeap& AtlGetCRTHeap() noexcept {
    alignas(CCRTHeap) static unsigned char s_storage[sizeof(CCRTHeap)];
    static CCRTHeap* s_heap = new (s_storage) CCRTHeap();
    return *s_heap;
}

}  // namespace ATL
