// Text conversion between narrow (UTF-8) and wide (UTF-32) characters: the RAII helpers CA2WEX,
// CW2AEX and their short names, and the length-aware primitives the strings use.
//
// Code pages 0 (CP_ACP) and 65001 (CP_UTF8) are both UTF-8. Text that is not valid UTF-8, or
// wide text holding a value that is no Unicode scalar, is refused, never replaced: the helper
// raises ATL::CAtlException with HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION) (0x80070459).
// Another code page raises HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER) (0x80070057).
#pragma once

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "atl/atlexcept.h"
#include "win32/win32.h"

namespace ATL {

namespace detail {

// Number of wide characters that nSrc narrow characters (NULs included) convert to.
inline int NarrowToWideLength(const char* pszSrc, int nSrc, UINT nCodePage = CP_ACP) {
    if (nSrc < 0) {
        AtlThrow(E_INVALIDARG);
    }
    if (nSrc == 0) {
        return 0;
    }
    int n = MultiByteToWideChar(nCodePage, 0, pszSrc, nSrc, nullptr, 0);
    if (n <= 0) {
        AtlThrowLastWin32();
    }
    return n;
}

inline void NarrowToWide(wchar_t* pDest, int nDest, const char* pszSrc, int nSrc,
                         UINT nCodePage = CP_ACP) {
    if (nSrc > 0 && MultiByteToWideChar(nCodePage, 0, pszSrc, nSrc, pDest, nDest) <= 0) {
        AtlThrowLastWin32();
    }
}

inline int WideToNarrowLength(const wchar_t* pszSrc, int nSrc, UINT nCodePage = CP_ACP) {
    if (nSrc < 0) {
        AtlThrow(E_INVALIDARG);
    }
    if (nSrc == 0) {
        return 0;
    }
    int n = WideCharToMultiByte(nCodePage, 0, pszSrc, nSrc, nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        AtlThrowLastWin32();
    }
    return n;
}

inline void WideToNarrow(char* pDest, int nDest, const wchar_t* pszSrc, int nSrc,
                         UINT nCodePage = CP_ACP) {
    if (nSrc > 0 &&
        WideCharToMultiByte(nCodePage, 0, pszSrc, nSrc, pDest, nDest, nullptr, nullptr) <= 0) {
        AtlThrowLastWin32();
    }
}

inline int CountOf(const char* psz) {
    size_t n = std::strlen(psz);
    if (n >= static_cast<size_t>(INT_MAX)) {
        AtlThrow(E_OUTOFMEMORY);
    }
    return static_cast<int>(n);
}

inline int CountOf(const wchar_t* psz) {
    size_t n = std::wcslen(psz);
    if (n >= static_cast<size_t>(INT_MAX)) {
        AtlThrow(E_OUTOFMEMORY);
    }
    return static_cast<int>(n);
}

// Converts NUL-terminated text from S to D characters into the inline buffer when it fits, else
// into a heap block; a null source gives a null result.
template <typename S, typename D, int t_nBufferLength>
class ConvertedText {
public:
    ConvertedText(const S* psz, UINT nCodePage) : m_psz(nullptr) {
        if (psz == nullptr) {
            return;
        }
        int nSrc = CountOf(psz) + 1;  // the NUL is converted with the text
        int nDest = Length(psz, nSrc, nCodePage);
        if (nDest <= t_nBufferLength) {
            m_psz = m_szBuffer;
        } else {
            m_psz = static_cast<D*>(std::malloc(static_cast<size_t>(nDest) * sizeof(D)));
            if (m_psz == nullptr) {
                AtlThrow(E_OUTOFMEMORY);
            }
        }
        try {
            Convert(m_psz, nDest, psz, nSrc, nCodePage);
        } catch (...) {
            Release();
            throw;
        }
    }
    ~ConvertedText() { Release(); }
    ConvertedText(const ConvertedText&) = delete;
    ConvertedText& operator=(const ConvertedText&) = delete;

    D* m_psz;
    D m_szBuffer[t_nBufferLength];

private:
    static int Length(const char* psz, int n, UINT cp) { return NarrowToWideLength(psz, n, cp); }
    static int Length(const wchar_t* psz, int n, UINT cp) { return WideToNarrowLength(psz, n, cp); }
    static void Convert(wchar_t* d, int nd, const char* s, int ns, UINT cp) {
        NarrowToWide(d, nd, s, ns, cp);
    }
    static void Convert(char* d, int nd, const wchar_t* s, int ns, UINT cp) {
        WideToNarrow(d, nd, s, ns, cp);
    }
    void Release() noexcept {
        if (m_psz != m_szBuffer) {
            std::free(m_psz);
        }
        m_psz = nullptr;
    }
};

}  // namespace detail

// Narrow (UTF-8) to wide text, held for the life of the object. Texts of up to t_nBufferLength
// characters (with the NUL) need no heap.
template <int t_nBufferLength = 128>
class CA2WEX : public detail::ConvertedText<char, wchar_t, t_nBufferLength> {
public:
    CA2WEX(LPCSTR psz) : detail::ConvertedText<char, wchar_t, t_nBufferLength>(psz, CP_ACP) {}
    CA2WEX(LPCSTR psz, UINT nCodePage)
        : detail::ConvertedText<char, wchar_t, t_nBufferLength>(psz, nCodePage) {}
    operator LPWSTR() const noexcept { return this->m_psz; }
};

// Wide to narrow (UTF-8) text.
template <int t_nBufferLength = 128>
class CW2AEX : public detail::ConvertedText<wchar_t, char, t_nBufferLength> {
public:
    CW2AEX(LPCWSTR psz) : detail::ConvertedText<wchar_t, char, t_nBufferLength>(psz, CP_ACP) {}
    CW2AEX(LPCWSTR psz, UINT nCodePage)
        : detail::ConvertedText<wchar_t, char, t_nBufferLength>(psz, nCodePage) {}
    operator LPSTR() const noexcept { return this->m_psz; }
};

// Same-width "conversions": the pointer is passed through, nothing is copied.
template <typename T, int t_nBufferLength = 128>
class CPassThroughEX {
public:
    CPassThroughEX(const T* psz) noexcept : m_psz(psz) {}
    CPassThroughEX(const T* psz, UINT) noexcept : m_psz(psz) {}
    CPassThroughEX(const CPassThroughEX&) = delete;
    CPassThroughEX& operator=(const CPassThroughEX&) = delete;
    operator const T*() const noexcept { return m_psz; }

    const T* m_psz;
};

template <int t_nBufferLength = 128>
using CA2CAEX = CPassThroughEX<char, t_nBufferLength>;
template <int t_nBufferLength = 128>
using CW2CWEX = CPassThroughEX<wchar_t, t_nBufferLength>;

typedef CA2WEX<> CA2W;
typedef CW2AEX<> CW2A;
typedef CA2CAEX<> CA2CA;
typedef CW2CWEX<> CW2CW;

// The library's TCHAR is char (narrow builds), so the T forms are the narrow ones.
typedef CA2CA CA2T;
typedef CA2CA CA2CT;
typedef CA2CA CT2A;
typedef CA2CA CT2CA;
typedef CA2W CT2W;
typedef CA2W CT2CW;
typedef CW2A CW2T;
typedef CW2A CW2CT;

}  // namespace ATL
