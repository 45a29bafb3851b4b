// Owners of C resources: one deleter for every C type with a free function, and one owner for
// handles that are numbers rather than pointers.
#pragma once

#include <memory>
#include <utility>

namespace Trovane {

// A std::unique_ptr deleter calling a C free function, e.g.
// std::unique_ptr<BIO, free_deleter<BIO_free_all>>.
template <auto Free>
struct free_deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Free(p);
    }
};

template <class T, auto Free>
using unique_c_ptr = std::unique_ptr<T, free_deleter<Free>>;

// Sole owner of one reference to a numeric handle (a provider context, a hash, a key): Free runs
// once for a non-zero handle, when the owner goes or takes another.
template <class H, auto Free>
class unique_handle {
public:
    unique_handle() noexcept = default;
    explicit unique_handle(H h) noexcept : m_h(h) {}
    unique_handle(unique_handle&& other) noexcept : m_h(other.release()) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }

    H get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != H(); }
    // For a call that hands out a new handle: what was held goes first.
    H* put() noexcept {
        reset();
        return &m_h;
    }
    // The handle is the caller's now.
    H release() noexcept {
        H h = m_h;
        m_h = H();
        return h;
    }
    void reset(H h = H()) noexcept {
        H old = m_h;
        m_h = h;
        if (old != H()) {
            Free(old);
        }
    }

private:
    H m_h = H();
};

// One reference to a reference-counted handle (a context, a store, a message): a copy takes a new
// reference (Duplicate), and each reference is given back once (Free).
template <class H, auto Duplicate, auto Free>
class ref_handle {
public:
    ref_handle() noexcept = default;
    // Takes over the caller's reference.
    explicit ref_handle(H owned) noexcept : m_h(owned) {}
    ref_handle(const ref_handle& other) noexcept : m_h(duplicate(other.m_h)) {}
    ref_handle(ref_handle&& other) noexcept : m_h(other.release()) {}
    ref_handle& operator=(const ref_handle& other) noexcept {
        if (this != &other) {
            reset(duplicate(other.m_h));
        }
        return *this;
    }
    ref_handle& operator=(ref_handle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    ~ref_handle() { reset(); }

    H get() const noexcept { return m_h; }
    explicit operator bool() const noexcept { return m_h != H(); }
    // The reference is the caller's now.
    H release() noexcept { return std::exchange(m_h, H()); }
    // Gives back the reference held and takes over the caller's.
    void reset(H owned = H()) noexcept {
        H old = std::exchange(m_h, owned);
        if (old != H()) {
            Free(old);
        }
    }

private:
    static H duplicate(H h) noexcept { return h == H() ? H() : Duplicate(h); }

    H m_h = H();
};

}  // namespace Trovane
