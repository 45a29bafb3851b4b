// Registry of live handles. Handles given to callers are checked here before they are used, so a
// stale or forged handle is an error (ERROR_INVALID_HANDLE), never a dereference.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/guarded.h"

namespace trv {

// One table per object kind. The handle value is the address of the object, which stays unique
// while the object is registered; lookups never dereference an unregistered value.
template <class T>
class HandleTable {
public:
    uintptr_t add(std::shared_ptr<T> obj) {
        std::lock_guard<std::mutex> lock(m_mutex);
        uintptr_t h = reinterpret_cast<uintptr_t>(obj.get());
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
