// Registry of live handles. Handles given to callers are checked here before they are used, so a
// stale or forged handle is an error (ERROR_INVALID_HANDLE), never a dereference.
#pragma once

#include "base/private.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/guarded.h"

namespace trv {

// One sequence of handle values for every table, so that a handle of one kind is never valid as
// another kind; it starts above 32 bits, where no small forged value lands.
inline uintptr_t next_handle() {
    static std::atomic<uintptr_t> next{uintptr_t(1) << 32};
    return next++;
}

// One table per object kind. Every add gives a new handle value, never reused: the same object
// registered twice (a key pair handed out by two CryptGetUserKey calls) gets two handles that
// are destroyed apart, and a stale handle never reaches an object allocated later at the same
// address. Lookups never dereference an unregistered value.
template <class T>
class HandleTable {
public:
    uintptr_t add(std::shared_ptr<T> obj) {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t h = next_handle();
        m_objects[h] = std::move(obj);
        return h;
    }

    // The object for a live handle; throws ERROR_INVALID_HANDLE for anything else.
    std::shared_ptr<T> get(uintptr_t h) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(h);
        if (h == 0 || it == m_objects.end()) {
            fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        }
        return it->second;
    }

    bool contains(uintptr_t h) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_objects.count(h) != 0;
    }

    // Removes the handle and returns the object (still alive while the caller holds it).
    std::shared_ptr<T> remove(uintptr_t h) {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_objects.find(h);
        if (h == 0 || it == m_objects.end()) {
            fail(HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
        }
        std::shared_ptr<T> obj = std::move(it->second);
        m_objects.erase(it);
        return obj;
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<uintptr_t, std::shared_ptr<T>> m_objects;
};

}  // namespace trv
