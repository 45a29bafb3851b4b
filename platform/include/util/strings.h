// Owned narrow and wide strings passed across the utility library's interface, and a list of them.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <utility>

namespace Trovane {

// An owned string of Ch built from text; hands back a zero-terminated pointer that stays valid
// while the object lives and is not changed. Comparison is exact (length and every character).
template <class Ch>
class CStringProxyT {
public:
    using string_type = std::basic_string<Ch>;

    CStringProxyT() = default;
    // A null pointer gives an empty string.
    CStringProxyT(const Ch* text) : m_text(text ? text : string_type()) {}
    CStringProxyT(const Ch* text, size_t length)
        : m_text(text ? string_type(text, length) : string_type()) {}
    CStringProxyT(const string_type& text) : m_text(text) {}
    CStringProxyT(string_type&& text) noexcept : m_text(std::move(text)) {}

    const Ch* c_str() const noexcept { return m_text.c_str(); }
    operator const Ch*() const noexcept { return m_text.c_str(); }
    const string_type& str() const noexcept { return m_text; }
    size_t length() const noexcept { return m_text.size(); }
    size_t size() const noexcept { return m_text.size(); }
    bool empty() const noexcept { return m_text.empty(); }

    friend bool operator==(const CStringProxyT& a, const CStringProxyT& b) noexcept {
        return a.m_text == b.m_text;
    }
    friend bool operator!=(const CStringProxyT& a, const CStringProxyT& b) noexcept {
        return a.m_text != b.m_text;
    }
    friend bool operator<(const CStringProxyT& a, const CStringProxyT& b) noexcept {
        return a.m_text < b.m_text;
    }
    // Exact overloads so that comparing with a literal is not ambiguous with the conversion to a
    // pointer. A null pointer equals the empty string.
    friend bool operator==(const CStringProxyT& a, const Ch* b) noexcept {
        return b ? a.m_text == b : a.m_text.empty();
    }
    friend bool operator==(const Ch* a, const CStringProxyT& b) noexcept { return b == a; }
    friend bool operator!=(const CStringProxyT& a, const Ch* b) noexcept { return !(a == b); }
    friend bool operator!=(const Ch* a, const CStringProxyT& b) noexcept { return !(b == a); }

private:
    string_type m_text;
};

class CStringProxy : public CStringProxyT<char> {
public:
    using CStringProxyT<char>::CStringProxyT;
    CStringProxy() = default;
};

class CWStringProxy : public CStringProxyT<wchar_t> {
public:
    using CStringProxyT<wchar_t>::CStringProxyT;
    CWStringProxy() = default;
};

// An ordered list of narrow strings (for example dotted OID texts).
class CStringList : public std::list<CStringProxy> {
public:
    using std::list<CStringProxy>::list;
    CStringList() = default;
};

}  // namespace Trovane
