// Containers for secrets (keys, PINs, passwords, unwrapped session keys): their bytes are wiped
// before the memory is given back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Trovane {

// Overwrites n bytes at p in a way the compiler does not drop.
void secure_wipe(void* p, size_t n) noexcept;

// Overwrites the text's bytes (its inline buffer too), then empties it.
void wipe(std::string& text) noexcept;

// Allocator that wipes memory before giving it back.
template <class T>
struct secure_allocator {
    using value_type = T;
    secure_allocator() noexcept = default;
    template <class U>
    secure_allocator(const secure_allocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const secure_allocator<U>&) const noexcept {
        return true;
    }
    template <class U>
    bool operator!=(const secure_allocator<U>&) const noexcept {
        return false;
    }
};
using secure_bytes = std::vector<uint8_t, secure_allocator<uint8_t>>;

// PINs and passwords. Not a std::basic_string: short strings would sit in its inline buffer,
// which the allocator never sees and so never wipes.
class secure_string {
public:
    secure_string() = default;
    explicit secure_string(const char* s) : m_bytes(s, s + std::strlen(s)) {}
    bool empty() const { return m_bytes.empty(); }
    size_t size() const { return m_bytes.size(); }
    const char* data() const { return reinterpret_cast<const char*>(m_bytes.data()); }

private:
    secure_bytes m_bytes;
};

}  // namespace Trovane
