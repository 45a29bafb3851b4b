// The class library's string core: the string manager interface, the default manager over a
// memory manager, and CSimpleStringT, a counted, copy-on-write buffer of characters.
//
// Lengths are explicit: a string may hold NUL characters, and one NUL always follows the last
// character. Every failure raises ATL::CAtlException: E_INVALIDARG for a bad index, length or
// pointer, E_OUTOFMEMORY when memory runs out or a length would pass INT_MAX.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <utility>

#include "atl/atlexcept.h"
#include "atl/atlmem.h"

namespace ATL {

class IAtlStringMgr;

// Header in front of every string's characters. nRefs: 1 or more = number of sharers;
// -1 = locked (owned by one string, never shared); kPinned = shared by any number and never
// counted (a manager's empty string, which every thread's empty strings point to: counting them
// would pass its line from core to core).
struct CStringData {
    static constexpr long kPinned = LONG_MAX;

    IAtlStringMgr* pStringMgr;
    int nDataLength;
    int nAllocLength;
    long nRefs;

    void* data() noexcept { return this + 1; }
    void AddRef() noexcept {
        if (__atomic_load_n(&nRefs, __ATOMIC_RELAXED) != kPinned) {
            __atomic_add_fetch(&nRefs, 1, __ATOMIC_RELAXED);
        }
    }
    inline void Release() noexcept;
    bool IsLocked() const noexcept { return __atomic_load_n(&nRefs, __ATOMIC_ACQUIRE) < 0; }
    bool IsShared() const noexcept { return __atomic_load_n(&nRefs, __ATOMIC_ACQUIRE) > 1; }
    // Only for an unshared buffer: no other string can see the count change.
    void Lock() noexcept { nRefs = -1; }
    void Unlock() noexcept {
        if (IsLocked()) {
            nRefs = 1;
        }
    }
};

// Allocates and frees string buffers. Allocate and Reallocate return null when memory runs out;
// the string raises. Clone gives the manager a copy of a string should use.
class IAtlStringMgr {
public:
    virtual CStringData* Allocate(int nAllocLength, int nCharSize) noexcept = 0;
    virtual void Free(CStringData* pData) noexcept = 0;
    virtual CStringData* Reallocate(CStringData* pData, int nAllocLength,
                                    int nCharSize) noexcept = 0;
    virtual CStringData* GetNilString() noexcept = 0;
    virtual IAtlStringMgr* Clone() noexcept = 0;

protected:
    ~IAtlStringMgr() = default;
};

inline void CStringData::Release() noexcept {
    if (__atomic_load_n(&nRefs, __ATOMIC_RELAXED) == kPinned) {
        return;
    }
    if (__atomic_sub_fetch(&nRefs, 1, __ATOMIC_ACQ_REL) <= 0) {
        pStringMgr->Free(this);
    }
}

// The shared empty string of a manager: a header followed by a NUL wide enough for any width.
// Pinned: never counted, never freed, and shared, so that a write to a string copies it first.
struct CNilStringData {
    CStringData m_data;
    wchar_t m_achNil[2];

    explicit CNilStringData(IAtlStringMgr* pMgr) noexcept
        : m_data{pMgr, 0, 0, CStringData::kPinned}, m_achNil{0, 0} {}
};
static_assert(offsetof(CNilStringData, m_achNil) == sizeof(CStringData),
              "the nil string's characters follow its header");

// The default string manager: buffers from an IAtlMemMgr, sized exactly as asked (the capacity
// that SetLength checks against is the one the caller requested).
class CAtlStringMgr : public IAtlStringMgr {
public:
    explicit CAtlStringMgr(IAtlMemMgr* pMemMgr = nullptr) noexcept
        : m_pMemMgr(pMemMgr), m_nil(this) {}
    CAtlStringMgr(const CAtlStringMgr&) = delete;
    CAtlStringMgr& operator=(const CAtlStringMgr&) = delete;
    virtual ~CAtlStringMgr() = default;

    void SetMemoryManager(IAtlMemMgr* pMemMgr) noexcept { m_pMemMgr = pMemMgr; }
    IAtlMemMgr* GetMemoryManager() const noexcept { return m_pMemMgr; }

    CStringData* Allocate(int nAllocLength, int nCharSize) noexcept override {
        size_t bytes = 0;
        if (m_pMemMgr == nullptr || !SizeFor(nAllocLength, nCharSize, &bytes)) {
            return nullptr;
        }
        auto* pData = static_cast<CStringData*>(m_pMemMgr->Allocate(bytes));
        if (pData == nullptr) {
            return nullptr;
        }
        pData->pStringMgr = this;
        pData->nDataLength = 0;
        pData->nAllocLength = nAllocLength;
        pData->nRefs = 1;
        return pData;
    }

    void Free(CStringData* pData) noexcept override {
        if (pData != nullptr && pData != &m_nil.m_data) {
            m_pMemMgr->Free(pData);
        }
    }

    CStringData* Reallocate(CStringData* pData, int nAllocLength, int nCharSize) noexcept override {
        size_t bytes = 0;
        if (m_pMemMgr == nullptr || pData == &m_nil.m_data ||
            !SizeFor(nAllocLength, nCharSize, &bytes)) {
            return nullptr;
        }
        auto* pNew = static_cast<CStringData*>(m_pMemMgr->Reallocate(pData, bytes));
        if (pNew == nullptr) {
            return nullptr;
        }
        pNew->nAllocLength = nAllocLength;
        return pNew;
    }

    CStringData* GetNilString() noexcept override {
        m_nil.m_data.AddRef();
        return &m_nil.m_data;
    }

    IAtlStringMgr* Clone() noexcept override { return this; }

private:
    static bool SizeFor(int nAllocLength, int nCharSize, size_t* pBytes) noexcept {
        if (nAllocLength < 0 || nAllocLength >= INT_MAX || nCharSize <= 0 || nCharSize > 4) {
            return false;
        }
        *pBytes = sizeof(CStringData) + (static_cast<size_t>(nAllocLength) + 1) * nCharSize;
        return true;
    }

    IAtlMemMgr* m_pMemMgr;
    CNilStringData m_nil;
};

// The process-wide default string manager over the process heap. Never destroyed, so strings
// with static storage stay valid while the process exits.
inline CAtlStringMgr& AtlGetDefaultStringMgr() noexcept {
    alignas(CAtlStringMgr) static unsigned char s_storage[sizeof(CAtlStringMgr)];
    static CAtlStringMgr* s_mgr = new (s_storage) CAtlStringMgr(&AtlGetCRTHeap());
    return *s_mgr;
}

namespace detail {

template <typename T>
struct OtherChar;
template <>
struct OtherChar<char> {
    typedef wchar_t type;
};
template <>
struct OtherChar<wchar_t> {
    typedef char type;
};

[[noreturn]] inline void ThrowInvalidArg() {
    AtlThrow(E_INVALIDARG);
}
[[noreturn]] inline void ThrowMemory() {
    AtlThrow(E_OUTOFMEMORY);
}

// a + b as a string length; a length of INT_MAX or more cannot be allocated.
inline int AddLengths(int a, int b) {
    long long sum = static_cast<long long>(a) + b;
    if (a < 0 || b < 0 || sum >= INT_MAX) {
        ThrowMemory();
    }
    return static_cast<int>(sum);
}

}  // namespace detail

template <typename BaseType>
class CSimpleStringT {
public:
    typedef BaseType XCHAR;
    typedef BaseType* PXSTR;
    typedef const BaseType* PCXSTR;
    typedef typename detail::OtherChar<BaseType>::type YCHAR;
    typedef YCHAR* PYSTR;
    typedef const YCHAR* PCYSTR;

    explicit CSimpleStringT(IAtlStringMgr* pStringMgr) {
        if (pStringMgr == nullptr) {
            detail::ThrowInvalidArg();
        }
        Attach(pStringMgr->GetNilString());
    }

    CSimpleStringT(const CSimpleStringT& src) { Attach(CloneData(src.GetData())); }

    // The source is left empty, with the same manager.
    CSimpleStringT(CSimpleStringT&& src) noexcept {
        m_pszData = src.m_pszData;
        src.Attach(src.GetData()->pStringMgr->GetNilString());
    }

    CSimpleStringT(PCXSTR pszSrc, IAtlStringMgr* pStringMgr) : CSimpleStringT(pStringMgr) {
        SetString(pszSrc);
    }

    CSimpleStringT(const XCHAR* pchSrc, int nLength, IAtlStringMgr* pStringMgr)
        : CSimpleStringT(pStringMgr) {
        SetString(pchSrc, nLength);
    }

    ~CSimpleStringT() noexcept { GetData()->Release(); }

    CSimpleStringT& operator=(const CSimpleStringT& src) {
        CStringData* pSrc = src.GetData();
        CStringData* pOld = GetData();
        if (pSrc == pOld) {
            return *this;
        }
        if (pOld->IsLocked() || pSrc->pStringMgr != pOld->pStringMgr) {
            SetString(src.GetString(), src.GetLength());
        } else {
            CStringData* pNew = CloneData(pSrc);
            pOld->Release();
            Attach(pNew);
        }
        return *this;
    }

    CSimpleStringT& operator=(CSimpleStringT&& src) {
        if (this != &src) {
            if (GetData()->IsLocked() || src.GetData()->pStringMgr != GetData()->pStringMgr) {
                SetString(src.GetString(), src.GetLength());
            } else {
                CSimpleStringT tmp(std::move(src));
                Swap(tmp);
            }
        }
        return *this;
    }

    CSimpleStringT& operator=(PCXSTR pszSrc) {
        SetString(pszSrc);
        return *this;
    }

    CSimpleStringT& operator+=(const CSimpleStringT& strSrc) {
        Append(strSrc);
        return *this;
    }
    CSimpleStringT& operator+=(PCXSTR pszSrc) {
        Append(pszSrc);
        return *this;
    }
    CSimpleStringT& operator+=(XCHAR ch) {
        AppendChar(ch);
        return *this;
    }

    // Reading index GetLength() gives the terminating NUL.
    XCHAR operator[](int iChar) const {
        if (iChar < 0 || iChar > GetLength()) {
            detail::ThrowInvalidArg();
        }
        return m_pszData[iChar];
    }

    operator PCXSTR() const noexcept { return m_pszData; }

    void Append(PCXSTR pszSrc) { Append(pszSrc, StringLength(pszSrc)); }

    // Appends nLength characters of pszSrc, NULs included; pszSrc may point into this string.
    void Append(PCXSTR pszSrc, int nLength) {
        if (nLength < 0 || (pszSrc == nullptr && nLength > 0)) {
            detail::ThrowInvalidArg();
        }
        if (nLength == 0) {
            return;
        }
        int nOldLength = GetLength();
        int nNewLength = detail::AddLengths(nOldLength, nLength);
        bool aliased = Aliases(pszSrc);
        ptrdiff_t nOffset = aliased ? pszSrc - m_pszData : 0;
        // A source inside this buffer may lie beyond the length: that part is zeroed as before.
        PXSTR pszBuffer = PrepareWrite(nNewLength, true, false, aliased ? 0 : nNewLength);
        if (aliased) {
            pszSrc = pszBuffer + nOffset;
        }
        CopyCharsOverlapped(pszBuffer + nOldLength, pszSrc, nLength);
        SetDataLength(nNewLength);
    }

    void Append(const CSimpleStringT& strSrc) { Append(strSrc.GetString(), strSrc.GetLength()); }

    void AppendChar(XCHAR ch) {
        int nOldLength = GetLength();
        int nNewLength = detail::AddLengths(nOldLength, 1);
        PXSTR pszBuffer = PrepareWrite(nNewLength, true, false, nNewLength);
        pszBuffer[nOldLength] = ch;
        SetDataLength(nNewLength);
    }

    static void CopyChars(XCHAR* pchDest, const XCHAR* pchSrc, int nChars) noexcept {
        if (nChars > 0) {
            std::memcpy(pchDest, pchSrc, static_cast<size_t>(nChars) * sizeof(XCHAR));
        }
    }
    static void CopyCharsOverlapped(XCHAR* pchDest, const XCHAR* pchSrc, int nChars) noexcept {
        if (nChars > 0) {
            std::memmove(pchDest, pchSrc, static_cast<size_t>(nChars) * sizeof(XCHAR));
        }
    }

    // Length up to the first NUL; a null pointer has length 0.
    static int StringLength(const char* psz) noexcept {
        return psz == nullptr ? 0 : ClampLength(std::strlen(psz));
    }
    static int StringLength(const wchar_t* psz) noexcept {
        return psz == nullptr ? 0 : ClampLength(std::wcslen(psz));
    }

    void Empty() noexcept {
        CStringData* pOld = GetData();
        if (pOld->nDataLength == 0) {
            return;
        }
        if (pOld->IsLocked()) {
            SetDataLength(0);
        } else {
            IAtlStringMgr* pMgr = pOld->pStringMgr;
            pOld->Release();
            Attach(pMgr->GetNilString());
        }
    }

    // Shrinks the buffer to the length; a shared or locked buffer is left as it is.
    void FreeExtra() {
        CStringData* pOld = GetData();
        if (pOld->IsShared() || pOld->IsLocked() || pOld->nAllocLength == pOld->nDataLength) {
            return;
        }
        if (pOld->nDataLength == 0) {
            Empty();
            return;
        }
        CStringData* pNew = pOld->pStringMgr->Reallocate(pOld, pOld->nDataLength, sizeof(XCHAR));
        if (pNew != nullptr) {
            Attach(pNew);
        }
    }

    int GetAllocLength() const noexcept { return GetData()->nAllocLength; }

    XCHAR GetAt(int iChar) const {
        if (iChar < 0 || iChar >= GetLength()) {
            detail::ThrowInvalidArg();
        }
        return m_pszData[iChar];
    }

    // The string's own, unshared buffer. Write at most GetAllocLength() characters, then call
    // ReleaseBuffer or ReleaseBufferSetLength before using the string again.
    PXSTR GetBuffer() { return PrepareWrite(GetLength(), false); }

    // As GetBuffer, with room for at least nMinBufferLength characters (and the NUL after them);
    // the current characters are kept.
    PXSTR GetBuffer(int nMinBufferLength) { return PrepareWrite(nMinBufferLength, false); }

    PXSTR GetBufferSetLength(int nLength) {
        PXSTR pszBuffer = PrepareWrite(nLength, false);
        SetDataLength(nLength);
        return pszBuffer;
    }

    int GetLength() const noexcept { return GetData()->nDataLength; }

    IAtlStringMgr* GetManager() const noexcept { return GetData()->pStringMgr->Clone(); }

    PCXSTR GetString() const noexcept { return m_pszData; }

    bool IsEmpty() const noexcept { return GetLength() == 0; }

    // Makes the buffer unshared and keeps it so: later copies get their own buffers.
    PXSTR LockBuffer() {
        PXSTR pszBuffer = PrepareWrite(GetLength(), false);
        GetData()->Lock();
        return pszBuffer;
    }

    void UnlockBuffer() noexcept { GetData()->Unlock(); }

    void Preallocate(int nLength) { PrepareWrite(nLength, false); }

    // -1: the length runs up to the first NUL within the buffer.
    void ReleaseBuffer(int nNewLength = -1) {
        if (nNewLength == -1) {
            nNewLength = StringLengthN(m_pszData, GetData()->nAllocLength);
        }
        SetLength(nNewLength);
    }

    void ReleaseBufferSetLength(int nNewLength) { SetLength(nNewLength); }

    // Sets the length within the buffer's capacity and writes the NUL behind it. A length below
    // 0 or beyond GetAllocLength() raises E_INVALIDARG: a fill that reports more than it was
    // given room for is refused, never read past.
    void SetLength(int nLength) {
        if (nLength < 0 || nLength > GetData()->nAllocLength) {
            detail::ThrowInvalidArg();
        }
        // A shared buffer of that length already ends where it should; an own buffer may have
        // been filled past the length, so its NUL is written again.
        if (nLength == GetLength() && GetData()->IsShared()) {
            return;
        }
        PrepareWrite(nLength, false);
        SetDataLength(nLength);
    }

    void SetAt(int iChar, XCHAR ch) {
        if (iChar < 0 || iChar >= GetLength()) {
            detail::ThrowInvalidArg();
        }
        PXSTR pszBuffer = PrepareWrite(GetLength(), false);
        pszBuffer[iChar] = ch;
    }

    // Moves the string to another manager, keeping its characters.
    void SetManager(IAtlStringMgr* pStringMgr) {
        if (pStringMgr == nullptr) {
            detail::ThrowInvalidArg();
        }
        CSimpleStringT tmp(GetString(), GetLength(), pStringMgr);
        Swap(tmp);
    }

    void SetString(PCXSTR pszSrc) { SetString(pszSrc, StringLength(pszSrc)); }

    // Copies nLength characters (NULs included); pszSrc may point into this string.
    void SetString(PCXSTR pszSrc, int nLength) {
        if (nLength < 0 || (pszSrc == nullptr && nLength > 0)) {
            detail::ThrowInvalidArg();
        }
        if (nLength == 0) {
            Empty();
            return;
        }
        if (Aliases(pszSrc)) {
            CSimpleStringT tmp(pszSrc, nLength, GetManager());
            *this = tmp;
            return;
        }
        PXSTR pszBuffer = PrepareWrite(nLength, false, true, nLength);
        CopyChars(pszBuffer, pszSrc, nLength);
        SetDataLength(nLength);
    }

    void Truncate(int nNewLength) {
        if (nNewLength < 0 || nNewLength > GetLength()) {
            detail::ThrowInvalidArg();
        }
        SetLength(nNewLength);
    }

    void Swap(CSimpleStringT& other) noexcept {
        PXSTR p = m_pszData;
        m_pszData = other.m_pszData;
        other.m_pszData = p;
    }

protected:
    CStringData* GetData() const noexcept { return reinterpret_cast<CStringData*>(m_pszData) - 1; }

    static int StringLengthN(PCXSTR psz, int nMax) noexcept {
        int n = 0;
        while (n < nMax && psz[n] != 0) {
            ++n;
        }
        return n;
    }

    // True when p points into this string's buffer (its NUL slot included).
    bool Aliases(const XCHAR* p) const noexcept {
        auto addr = reinterpret_cast<uintptr_t>(p);
        auto begin = reinterpret_cast<uintptr_t>(m_pszData);
        return addr >= begin &&
               addr <= begin + static_cast<uintptr_t>(GetData()->nAllocLength) * sizeof(XCHAR);
    }

private:
    static int ClampLength(size_t n) noexcept {
        return n >= static_cast<size_t>(INT_MAX) ? INT_MAX - 1 : static_cast<int>(n);
    }

    void Attach(CStringData* pData) noexcept { m_pszData = static_cast<PXSTR>(pData->data()); }

    void SetDataLength(int nLength) noexcept {
        GetData()->nDataLength = nLength;
        m_pszData[nLength] = 0;
    }

    // Characters [from, to] of the buffer (the slot for the NUL included) are zeroed, so that no
    // part of a buffer is ever uninitialised.
    void ZeroTail(int from, int to) noexcept {
        if (to >= from) {
            std::memset(m_pszData + from, 0, (static_cast<size_t>(to - from) + 1) * sizeof(XCHAR));
        }
    }

    // Unshares the buffer and makes room for nLength characters. bGrow: room for appends, grown
    // by half again to keep repeated appends linear. bDiscard: the contents will be overwritten.
    // nFilled: the caller writes characters [0, nFilled) at once (those not kept), so only what
    // lies beyond them is zeroed here.
    PXSTR PrepareWrite(int nLength, bool bGrow, bool bDiscard = false, int nFilled = 0) {
        if (nLength < 0 || nLength >= INT_MAX) {
            detail::ThrowInvalidArg();
        }
        CStringData* pOld = GetData();
        int nOldLength = pOld->nDataLength;
        int nAlloc = nLength;
        if (bGrow && nLength > pOld->nAllocLength) {
            long long grown = static_cast<long long>(pOld->nAllocLength) * 3 / 2;
            if (grown > nAlloc) {
                nAlloc = grown >= INT_MAX ? INT_MAX - 1 : static_cast<int>(grown);
            }
        }
        if (pOld->IsShared()) {
            if (nAlloc < nOldLength) {
                nAlloc = nOldLength;
            }
            CStringData* pNew = pOld->pStringMgr->Clone()->Allocate(nAlloc, sizeof(XCHAR));
            if (pNew == nullptr) {
                detail::ThrowMemory();
            }
            int nKeep = bDiscard ? 0 : nOldLength;
            CopyChars(static_cast<PXSTR>(pNew->data()), m_pszData, nKeep);
            pNew->nDataLength = nKeep;
            pOld->Release();
            Attach(pNew);
            ZeroTail(nKeep > nFilled ? nKeep : nFilled, nAlloc);
        } else if (nLength > pOld->nAllocLength) {
            int nOldAlloc = pOld->nAllocLength;
            CStringData* pNew = pOld->pStringMgr->Reallocate(pOld, nAlloc, sizeof(XCHAR));
            if (pNew == nullptr) {
                detail::ThrowMemory();
            }
            Attach(pNew);
            ZeroTail(nOldAlloc + 1 > nFilled ? nOldAlloc + 1 : nFilled, nAlloc);
        }
        return m_pszData;
    }

    static CStringData* CloneData(CStringData* pData) {
        IAtlStringMgr* pNewMgr = pData->pStringMgr->Clone();
        if (!pData->IsLocked() && pNewMgr == pData->pStringMgr) {
            pData->AddRef();
            return pData;
        }
        CStringData* pNew = pNewMgr->Allocate(pData->nDataLength, sizeof(XCHAR));
        if (pNew == nullptr) {
            detail::ThrowMemory();
        }
        std::memcpy(pNew->data(), pData->data(),
                    (static_cast<size_t>(pData->nDataLength) + 1) * sizeof(XCHAR));
        pNew->nDataLength = pData->nDataLength;
        return pNew;
    }

    PXSTR m_pszData;
};

}  // namespace ATL
