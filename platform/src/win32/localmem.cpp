// Local memory: fixed blocks only. Live blocks are registered, so freeing a pointer that LocalAlloc
// did not return (or freeing twice) is an error instead of heap corruption; blocks are wiped on
// release because callers keep message texts and encoded objects in them.
#include <openssl/crypto.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "win32/fail.h"
#include "win32/win32.h"

namespace {

struct Blocks {
    std::mutex mutex;
    std::unordered_map<void*, size_t> sizes;
};

Blocks& blocks() {
    static Blocks* b = new Blocks;  // never destroyed: blocks may be freed during exit
    return *b;
}

}  // namespace

extern "C" HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    HLOCAL result = nullptr;
    trv::guarded([&] {
        if ((uFlags & ~static_cast<UINT>(LMEM_ZEROINIT)) != 0) {
            trv::fail_win32(
                ERROR_INVALID_PARAMETER);  // movable and discardable blocks do not exist here
        }
        // Sizes no machine can give are refused before they reach the allocator.
        if (uBytes > (static_cast<SIZE_T>(1) << 40)) {
            trv::fail_win32(ERROR_NOT_ENOUGH_MEMORY);
        }
        size_t n = uBytes == 0 ? 1 : uBytes;
        void* p = (uFlags & LMEM_ZEROINIT) != 0 ? std::calloc(1, n) : std::malloc(n);
        if (p == nullptr) {
            trv::fail_win32(ERROR_NOT_ENOUGH_MEMORY);
        }
        try {
            std::lock_guard<std::mutex> lock(blocks().mutex);
            blocks().sizes[p] = n;
        } catch (...) {
            std::free(p);
            throw;
        }
        result = p;
        return true;
    });
    return result;
}

// NULL on success (a null argument included); the argument itself when it is not a live block.
extern "C" HLOCAL LocalFree(HLOCAL hMem) {
    if (hMem == nullptr) {
        return nullptr;
    }
    size_t n = 0;
    {
        std::lock_guard<std::mutex> lock(blocks().mutex);
        auto it = blocks().sizes.find(hMem);
        if (it == blocks().sizes.end()) {
            CSP_SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
        n = it->second;
        blocks().sizes.erase(it);
    }
    OPENSSL_cleanse(hMem, n);
    std::free(hMem);
    return nullptr;
}
