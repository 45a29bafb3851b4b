// CStringT: the class library's string over CSimpleStringT, with searching, editing, trimming,
// tokenising, formatting and conversion from the other character width (UTF-8 <-> UTF-32).
//
// Decisions worth knowing:
// - Lengths are explicit everywhere: comparisons, Find, Replace, Remove, Tokenize and the
//   trimming members see NULs inside the string as ordinary characters. A plain C string given
//   as an argument ends at its first NUL.
// - Format and AppendFormat take Microsoft's conversions: in a wide format %s and %c are wide,
//   %S, %C, %hs and %hc narrow; in a narrow format %s and %c are narrow, %S, %C, %ls and %lc
//   wide; %I64 is a 64-bit integer. %n is refused. Formatting runs in the C.UTF-8 locale
//   whatever the process set: narrow arguments of a wide format, and the narrow output of wide
//   arguments, are UTF-8, and numbers always use ".". A malformed format or an unconvertible
//   argument (invalid UTF-8, a wide value that is no character) raises E_INVALIDARG and leaves
//   the string as it was.
// - Conversion from the other width raises 0x80070459 for invalid text (see atlconv.h).
#pragma once

#include <cstdarg>
#include <cstdlib>
#include <cwctype>

#include "atl/atlconv.h"
#include "atl/atlsimpstr.h"

namespace ATL {

namespace detail {

// Formats into a new block from std::malloc (the caller frees it) and returns the number of
// characters written without the NUL; -1 for a malformed format or argument, -2 for memory.
int FormatAlloc(char** ppOut, const char* pszFormat, va_list args) noexcept;
int FormatAlloc(wchar_t** ppOut, const wchar_t* pszFormat, va_list args) noexcept;

}  // namespace detail

template <typename BaseType>
class ChTraitsBase {
public:
    typedef BaseType XCHAR;
    typedef BaseType* PXSTR;
    typedef const BaseType* PCXSTR;
    typedef typename detail::OtherChar<BaseType>::type YCHAR;
    typedef YCHAR* PYSTR;
    typedef const YCHAR* PCYSTR;
};

// Character traits over the C library. Narrow text is UTF-8, so its case and blanks are the ASCII
// ones, whatever locale the process set: a single-byte locale would change bytes of multi-byte
// characters.
template <typename BaseType>
class ChTraitsCRT;

template <>
class ChTraitsCRT<char> : public ChTraitsBase<char> {
public:
    static bool IsSpace(char ch) noexcept { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
    static char ToUpper(char ch) noexcept {
        return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    static char ToLower(char ch) noexcept {
        return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
    }
    // Order of characters: as unsigned bytes, like strcmp.
    static int CompareChar(char a, char b) noexcept {
        return static_cast<int>(static_cast<unsigned char>(a)) -
               static_cast<int>(static_cast<unsigned char>(b));
    }
    static int GetBaseTypeLength(const wchar_t* pszSrc, int nLength) {
        return detail::WideToNarrowLength(pszSrc, nLength);
    }
    static void ConvertToBaseType(char* pszDest, int nDestLength, const wchar_t* pszSrc,
                                  int nSrcLength) {
        detail::WideToNarrow(pszDest, nDestLength, pszSrc, nSrcLength);
    }
};

template <>
class ChTraitsCRT<wchar_t> : public ChTraitsBase<wchar_t> {
public:
    static bool IsSpace(wchar_t ch) noexcept { return std::iswspace(static_cast<wint_t>(ch)); }
    static wchar_t ToUpper(wchar_t ch) noexcept {
        return static_cast<wchar_t>(std::towupper(static_cast<wint_t>(ch)));
    }
    static wchar_t ToLower(wchar_t ch) noexcept {
        return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
    }
    static int CompareChar(wchar_t a, wchar_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }
    static int GetBaseTypeLength(const char* pszSrc, int nLength) {
        return detail::NarrowToWideLength(pszSrc, nLength);
    }
    static void ConvertToBaseType(wchar_t* pszDest, int nDestLength, const char* pszSrc,
                                  int nSrcLength) {
        detail::NarrowToWide(pszDest, nDestLength, pszSrc, nSrcLength);
    }
};

// String traits: the character traits plus the manager new strings use by default.
template <typename BaseType, class StringIterator = ChTraitsCRT<BaseType>>
class StrTraitATL : public StringIterator {
public:
    static IAtlStringMgr* GetDefaultManager() noexcept { return &AtlGetDefaultStringMgr(); }
};

template <typename BaseType, class StringTraits = StrTraitATL<BaseType, ChTraitsCRT<BaseType>>>
class CStringT : public CSimpleStringT<BaseType> {
    typedef CSimpleStringT<BaseType> CThisSimpleString;

public:
    typedef typename CThisSimpleString::XCHAR XCHAR;
    typedef typename CThisSimpleString::PXSTR PXSTR;
    typedef typename CThisSimpleString::PCXSTR PCXSTR;
    typedef typename CThisSimpleString::YCHAR YCHAR;
    typedef typename CThisSimpleString::PYSTR PYSTR;
    typedef typename CThisSimpleString::PCYSTR PCYSTR;
    typedef StringTraits StrTraits;

    CStringT() : CThisSimpleString(StringTraits::GetDefaultManager()) {}
    explicit CStringT(IAtlStringMgr* pStringMgr) : CThisSimpleString(pStringMgr) {}
    CStringT(const CStringT& strSrc) : CThisSimpleString(strSrc) {}
    CStringT(CStringT&& strSrc) noexcept : CThisSimpleString(std::move(strSrc)) {}
    CStringT(const CThisSimpleString& strSrc) : CThisSimpleString(strSrc) {}

    CStringT(PCXSTR pszSrc) : CThisSimpleString(StringTraits::GetDefaultManager()) {
        this->SetString(pszSrc);
    }
    CStringT(PCXSTR pszSrc, IAtlStringMgr* pStringMgr) : CThisSimpleString(pStringMgr) {
        this->SetString(pszSrc);
    }
    // nLength characters, NULs included.
    CStringT(const XCHAR* pch, int nLength)
        : CThisSimpleString(pch, nLength, StringTraits::GetDefaultManager()) {}
    CStringT(const XCHAR* pch, int nLength, IAtlStringMgr* pStringMgr)
        : CThisSimpleString(pch, nLength, pStringMgr) {}

    // From the other width: UTF-8 <-> UTF-32.
    CStringT(PCYSTR pszSrc) : CThisSimpleString(StringTraits::GetDefaultManager()) {
        AssignConverted(pszSrc, pszSrc == nullptr ? 0 : detail::CountOf(pszSrc));
    }
    CStringT(PCYSTR pszSrc, IAtlStringMgr* pStringMgr) : CThisSimpleString(pStringMgr) {
        AssignConverted(pszSrc, pszSrc == nullptr ? 0 : detail::CountOf(pszSrc));
    }
    CStringT(const YCHAR* pch, int nLength) : CThisSimpleString(StringTraits::GetDefaultManager()) {
        AssignConverted(pch, nLength);
    }
    CStringT(const YCHAR* pch, int nLength, IAtlStringMgr* pStringMgr)
        : CThisSimpleString(pStringMgr) {
        AssignConverted(pch, nLength);
    }
    // A string of the other width converts whole, NULs included.
    CStringT(const CSimpleStringT<YCHAR>& strSrc)
        : CThisSimpleString(StringTraits::GetDefaultManager()) {
        AssignConverted(strSrc.GetString(), strSrc.GetLength());
    }
    CStringT(const unsigned char* pszSrc) : CStringT(reinterpret_cast<const char*>(pszSrc)) {}

    explicit CStringT(XCHAR ch, int nRepeat = 1)
        : CThisSimpleString(StringTraits::GetDefaultManager()) {
        if (nRepeat > 0) {
            PXSTR p = this->GetBuffer(nRepeat);
            for (int i = 0; i < nRepeat; ++i) {
                p[i] = ch;
            }
            this->ReleaseBufferSetLength(nRepeat);
        }
    }

    CStringT& operator=(const CStringT& strSrc) {
        CThisSimpleString::operator=(strSrc);
        return *this;
    }
    CStringT& operator=(CStringT&& strSrc) {
        CThisSimpleString::operator=(std::move(strSrc));
        return *this;
    }
    CStringT& operator=(const CThisSimpleString& strSrc) {
        CThisSimpleString::operator=(strSrc);
        return *this;
    }
    CStringT& operator=(PCXSTR pszSrc) {
        this->SetString(pszSrc);
        return *this;
    }
    CStringT& operator=(PCYSTR pszSrc) {
        CStringT tmp(pszSrc, this->GetManager());
        *this = tmp;
        return *this;
    }
    CStringT& operator=(const CSimpleStringT<YCHAR>& strSrc) {
        CStringT tmp(strSrc);
        *this = tmp;
        return *this;
    }
    CStringT& operator=(XCHAR ch) {
        this->SetString(&ch, 1);
        return *this;
    }

    CStringT& operator+=(const CThisSimpleString& str) {
        this->Append(str);
        return *this;
    }
    CStringT& operator+=(PCXSTR pszSrc) {
        this->Append(pszSrc);
        return *this;
    }
    CStringT& operator+=(PCYSTR pszSrc) {
        CStringT tmp(pszSrc, this->GetManager());
        this->Append(tmp);
        return *this;
    }
    CStringT& operator+=(XCHAR ch) {
        this->AppendChar(ch);
        return *this;
    }

    // Ordering over the full length: characters as unsigned units, then the shorter first.
    int Compare(PCXSTR psz) const {
        return CompareN(this->GetString(), this->GetLength(), psz, StringLength0(psz), false);
    }
    int Compare(const CThisSimpleString& str) const {
        return CompareN(this->GetString(), this->GetLength(), str.GetString(), str.GetLength(),
                        false);
    }
    // Case-insensitive in the "C" locale (ASCII letters for narrow text).
    int CompareNoCase(PCXSTR psz) const {
        return CompareN(this->GetString(), this->GetLength(), psz, StringLength0(psz), true);
    }
    int CompareNoCase(const CThisSimpleString& str) const {
        return CompareN(this->GetString(), this->GetLength(), str.GetString(), str.GetLength(),
                        true);
    }
    int Collate(PCXSTR psz) const { return Compare(psz); }
    int CollateNoCase(PCXSTR psz) const { return CompareNoCase(psz); }

    // Deletes up to nCount characters at iIndex (clamped into the string); returns the length.
    int Delete(int iIndex, int nCount = 1) {
        int nLength = this->GetLength();
        if (iIndex < 0) {
            iIndex = 0;
        }
        if (nCount < 0 || iIndex >= nLength) {
            return nLength;
        }
        if (nCount > nLength - iIndex) {
            nCount = nLength - iIndex;
        }
        if (nCount > 0) {
            PXSTR p = this->GetBuffer();
            CThisSimpleString::CopyCharsOverlapped(p + iIndex, p + iIndex + nCount,
                                                   nLength - iIndex - nCount);
            this->ReleaseBufferSetLength(nLength - nCount);
        }
        return this->GetLength();
    }

    // Inserts at iIndex, clamped into [0, GetLength()]; returns the new length.
    int Insert(int iIndex, XCHAR ch) { return InsertN(iIndex, &ch, 1); }
    int Insert(int iIndex, PCXSTR psz) { return InsertN(iIndex, psz, StringLength0(psz)); }

    // Replaces every ch_old by ch_new; returns the number replaced (0 when they are equal).
    int Replace(XCHAR chOld, XCHAR chNew) {
        if (chOld == chNew) {
            return 0;
        }
        int nLength = this->GetLength();
        int nCount = 0;
        PCXSTR src = this->GetString();
        for (int i = 0; i < nLength; ++i) {
            if (src[i] == chOld) {
                ++nCount;
            }
        }
        if (nCount > 0) {
            PXSTR p = this->GetBuffer();
            for (int i = 0; i < nLength; ++i) {
                if (p[i] == chOld) {
                    p[i] = chNew;
                }
            }
            this->ReleaseBufferSetLength(nLength);
        }
        return nCount;
    }

    // Replaces every non-overlapping occurrence of pszOld, left to right; returns the count.
    // An empty or null pszOld replaces nothing; a null pszNew counts as empty.
    int Replace(PCXSTR pszOld, PCXSTR pszNew) {
        int nOld = StringLength0(pszOld);
        if (nOld == 0) {
            return 0;
        }
        int nNew = StringLength0(pszNew);
        int nLength = this->GetLength();
        PCXSTR src = this->GetString();
        int nCount = 0;
        for (int i = FindN(src, nLength, pszOld, nOld, 0); i >= 0;
             i = FindN(src, nLength, pszOld, nOld, i + nOld)) {
            ++nCount;
        }
        if (nCount == 0) {
            return 0;
        }
        long long nResult = nLength + static_cast<long long>(nNew - nOld) * nCount;
        if (nResult >= INT_MAX) {
            detail::ThrowMemory();
        }
        // Built apart, so that pszOld and pszNew may point into this string.
        CStringT out(this->GetManager());
        PXSTR dst = out.GetBuffer(static_cast<int>(nResult));
        int from = 0;
        int to = 0;
        for (int i = FindN(src, nLength, pszOld, nOld, 0); i >= 0;
             i = FindN(src, nLength, pszOld, nOld, i + nOld)) {
            CThisSimpleString::CopyChars(dst + to, src + from, i - from);
            to += i - from;
            CThisSimpleString::CopyChars(dst + to, pszNew, nNew);
            to += nNew;
            from = i + nOld;
        }
        CThisSimpleString::CopyChars(dst + to, src + from, nLength - from);
        out.ReleaseBufferSetLength(static_cast<int>(nResult));
        *this = out;
        return nCount;
    }

    // Removes every chRemove; returns the number removed.
    int Remove(XCHAR chRemove) {
        int nLength = this->GetLength();
        int nCount = 0;
        for (int i = 0; i < nLength; ++i) {
            if (this->GetString()[i] == chRemove) {
                ++nCount;
            }
        }
        if (nCount > 0) {
            PXSTR p = this->GetBuffer();
            int to = 0;
            for (int i = 0; i < nLength; ++i) {
                if (p[i] != chRemove) {
                    p[to++] = p[i];
                }
            }
            this->ReleaseBufferSetLength(to);
        }
        return nCount;
    }

    // The next token at or after iStart, delimited by any character of pszTokens. iStart moves
    // past the token's delimiter, or becomes -1 (with an empty result) when no token is left.
    // With no delimiters the rest of the string is one token, and iStart moves to its end.
    CStringT Tokenize(PCXSTR pszTokens, int& iStart) const {
        if (iStart < 0) {
            detail::ThrowInvalidArg();
        }
        int nLength = this->GetLength();
        PCXSTR src = this->GetString();
        int nTokens = StringLength0(pszTokens);
        if (nTokens == 0) {
            if (iStart < nLength) {
                CStringT rest(src + iStart, nLength - iStart, this->GetManager());
                iStart = nLength + 1;
                return rest;
            }
        } else if (iStart < nLength) {
            int first = iStart;
            while (first < nLength && InSet(src[first], pszTokens, nTokens)) {
                ++first;
            }
            if (first < nLength) {
                int end = first;
                while (end < nLength && !InSet(src[end], pszTokens, nTokens)) {
                    ++end;
                }
                iStart = end + 1;
                return CStringT(src + first, end - first, this->GetManager());
            }
        }
        iStart = -1;
        return CStringT(this->GetManager());
    }

    // Index of ch at or after iStart, or -1 (also for iStart outside the string).
    int Find(XCHAR ch, int iStart = 0) const noexcept {
        int nLength = this->GetLength();
        if (iStart < 0 || iStart >= nLength) {
            return -1;
        }
        PCXSTR src = this->GetString();
        for (int i = iStart; i < nLength; ++i) {
            if (src[i] == ch) {
                return i;
            }
        }
        return -1;
    }

    // Index of pszSub at or after iStart, or -1; an empty pszSub is found at iStart.
    int Find(PCXSTR pszSub, int iStart = 0) const noexcept {
        int nLength = this->GetLength();
        if (pszSub == nullptr || iStart < 0 || iStart > nLength) {
            return -1;
        }
        return FindN(this->GetString(), nLength, pszSub, StringLength0(pszSub), iStart);
    }

    int FindOneOf(PCXSTR pszCharSet) const noexcept {
        int nSet = StringLength0(pszCharSet);
        PCXSTR src = this->GetString();
        for (int i = 0; i < this->GetLength(); ++i) {
            if (InSet(src[i], pszCharSet, nSet)) {
                return i;
            }
        }
        return -1;
    }

    int ReverseFind(XCHAR ch) const noexcept {
        PCXSTR src = this->GetString();
        for (int i = this->GetLength() - 1; i >= 0; --i) {
            if (src[i] == ch) {
                return i;
            }
        }
        return -1;
    }

    CStringT& MakeUpper() {
        return Transform([](XCHAR c) { return StringTraits::ToUpper(c); });
    }
    CStringT& MakeLower() {
        return Transform([](XCHAR c) { return StringTraits::ToLower(c); });
    }

    CStringT& MakeReverse() {
        int nLength = this->GetLength();
        if (nLength > 1) {
            PXSTR p = this->GetBuffer();
            for (int i = 0, j = nLength - 1; i < j; ++i, --j) {
                XCHAR t = p[i];
                p[i] = p[j];
                p[j] = t;
            }
            this->ReleaseBufferSetLength(nLength);
        }
        return *this;
    }

    CStringT& TrimRight() {
        return TrimEnds(false, true, [](XCHAR c) { return StringTraits::IsSpace(c); });
    }
    CStringT& TrimRight(XCHAR chTarget) {
        return TrimEnds(false, true, [chTarget](XCHAR c) { return c == chTarget; });
    }
    CStringT& TrimRight(PCXSTR pszTargets) {
        int n = StringLength0(pszTargets);
        return TrimEnds(false, true, [=](XCHAR c) { return InSet(c, pszTargets, n); });
    }
    CStringT& TrimLeft() {
        return TrimEnds(true, false, [](XCHAR c) { return StringTraits::IsSpace(c); });
    }
    CStringT& TrimLeft(XCHAR chTarget) {
        return TrimEnds(true, false, [chTarget](XCHAR c) { return c == chTarget; });
    }
    CStringT& TrimLeft(PCXSTR pszTargets) {
        int n = StringLength0(pszTargets);
        return TrimEnds(true, false, [=](XCHAR c) { return InSet(c, pszTargets, n); });
    }
    CStringT& Trim() {
        return TrimEnds(true, true, [](XCHAR c) { return StringTraits::IsSpace(c); });
    }
    CStringT& Trim(XCHAR chTarget) {
        return TrimEnds(true, true, [chTarget](XCHAR c) { return c == chTarget; });
    }
    CStringT& Trim(PCXSTR pszTargets) {
        int n = StringLength0(pszTargets);
        return TrimEnds(true, true, [=](XCHAR c) { return InSet(c, pszTargets, n); });
    }

    // nCount characters from iFirst. A negative iFirst or nCount counts as 0; the count is cut
    // at the end of the string; iFirst past the end gives an empty string.
    CStringT Mid(int iFirst, int nCount) const {
        int nLength = this->GetLength();
        if (iFirst < 0) {
            iFirst = 0;
        }
        if (nCount < 0) {
            nCount = 0;
        }
        if (iFirst > nLength) {
            iFirst = nLength;
        }
        if (nCount > nLength - iFirst) {
            nCount = nLength - iFirst;
        }
        if (iFirst == 0 && nCount == nLength) {
            return *this;
        }
        return CStringT(this->GetString() + iFirst, nCount, this->GetManager());
    }
    CStringT Mid(int iFirst) const {
        return Mid(iFirst, iFirst < 0 ? this->GetLength() : this->GetLength() - iFirst);
    }
    CStringT Left(int nCount) const { return Mid(0, nCount); }
    CStringT Right(int nCount) const {
        int nLength = this->GetLength();
        if (nCount < 0) {
            nCount = 0;
        }
        if (nCount >= nLength) {
            return *this;
        }
        return CStringT(this->GetString() + nLength - nCount, nCount, this->GetManager());
    }

    // The leading characters that are (SpanIncluding) or are not (SpanExcluding) in the set.
    CStringT SpanIncluding(PCXSTR pszCharSet) const {
        int n = StringLength0(pszCharSet);
        int i = 0;
        while (i < this->GetLength() && InSet(this->GetString()[i], pszCharSet, n)) {
            ++i;
        }
        return Left(i);
    }
    CStringT SpanExcluding(PCXSTR pszCharSet) const {
        int n = StringLength0(pszCharSet);
        int i = 0;
        while (i < this->GetLength() && !InSet(this->GetString()[i], pszCharSet, n)) {
            ++i;
        }
        return Left(i);
    }

    void Format(PCXSTR pszFormat, ...) {
        va_list args;
        va_start(args, pszFormat);
        try {
            FormatV(pszFormat, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }
    void AppendFormat(PCXSTR pszFormat, ...) {
        va_list args;
        va_start(args, pszFormat);
        try {
            AppendFormatV(pszFormat, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
    }
    void FormatV(PCXSTR pszFormat, va_list args) { FormatInto(pszFormat, args, false); }
    void AppendFormatV(PCXSTR pszFormat, va_list args) { FormatInto(pszFormat, args, true); }

    friend CStringT operator+(const CStringT& str1, const CStringT& str2) {
        return Concatenate(str1, str1.GetString(), str1.GetLength(), str2.GetString(),
                           str2.GetLength());
    }
    friend CStringT operator+(const CStringT& str1, PCXSTR psz2) {
        return Concatenate(str1, str1.GetString(), str1.GetLength(), psz2, StringLength0(psz2));
    }
    friend CStringT operator+(PCXSTR psz1, const CStringT& str2) {
        return Concatenate(str2, psz1, StringLength0(psz1), str2.GetString(), str2.GetLength());
    }
    friend CStringT operator+(const CStringT& str1, XCHAR ch2) {
        return Concatenate(str1, str1.GetString(), str1.GetLength(), &ch2, 1);
    }
    friend CStringT operator+(XCHAR ch1, const CStringT& str2) {
        return Concatenate(str2, &ch1, 1, str2.GetString(), str2.GetLength());
    }

    friend bool operator==(const CStringT& a, const CStringT& b) { return a.Compare(b) == 0; }
    friend bool operator==(const CStringT& a, PCXSTR b) { return a.Compare(b) == 0; }
    friend bool operator==(PCXSTR a, const CStringT& b) { return b.Compare(a) == 0; }
    friend bool operator==(const CStringT& a, PCYSTR b) { return a.Compare(CStringT(b)) == 0; }
    friend bool operator==(PCYSTR a, const CStringT& b) { return b.Compare(CStringT(a)) == 0; }
    friend bool operator==(const CStringT& a, XCHAR b) {
        return a.GetLength() == 1 && a.GetString()[0] == b;
    }
    friend bool operator==(XCHAR a, const CStringT& b) { return b == a; }
    friend bool operator!=(const CStringT& a, const CStringT& b) { return !(a == b); }
    friend bool operator!=(const CStringT& a, PCXSTR b) { return !(a == b); }
    friend bool operator!=(PCXSTR a, const CStringT& b) { return !(a == b); }
    friend bool operator!=(const CStringT& a, PCYSTR b) { return !(a == b); }
    friend bool operator!=(PCYSTR a, const CStringT& b) { return !(a == b); }
    friend bool operator!=(const CStringT& a, XCHAR b) { return !(a == b); }
    friend bool operator!=(XCHAR a, const CStringT& b) { return !(a == b); }
    friend bool operator<(const CStringT& a, const CStringT& b) { return a.Compare(b) < 0; }
    friend bool operator<(const CStringT& a, PCXSTR b) { return a.Compare(b) < 0; }
    friend bool operator<(PCXSTR a, const CStringT& b) { return b.Compare(a) > 0; }
    friend bool operator>(const CStringT& a, const CStringT& b) { return a.Compare(b) > 0; }
    friend bool operator>(const CStringT& a, PCXSTR b) { return a.Compare(b) > 0; }
    friend bool operator>(PCXSTR a, const CStringT& b) { return b.Compare(a) < 0; }
    friend bool operator<=(const CStringT& a, const CStringT& b) { return a.Compare(b) <= 0; }
    friend bool operator<=(const CStringT& a, PCXSTR b) { return a.Compare(b) <= 0; }
    friend bool operator<=(PCXSTR a, const CStringT& b) { return b.Compare(a) >= 0; }
    friend bool operator>=(const CStringT& a, const CStringT& b) { return a.Compare(b) >= 0; }
    friend bool operator>=(const CStringT& a, PCXSTR b) { return a.Compare(b) >= 0; }
    friend bool operator>=(PCXSTR a, const CStringT& b) { return b.Compare(a) <= 0; }

private:
    static int StringLength0(PCXSTR psz) noexcept { return CThisSimpleString::StringLength(psz); }

    static bool InSet(XCHAR c, PCXSTR set, int nSet) noexcept {
        for (int i = 0; i < nSet; ++i) {
            if (set[i] == c) {
                return true;
            }
        }
        return false;
    }

    static int FindN(PCXSTR src, int nSrc, PCXSTR sub, int nSub, int iStart) noexcept {
        for (int i = iStart; i <= nSrc - nSub; ++i) {
            int k = 0;
            while (k < nSub && src[i + k] == sub[k]) {
                ++k;
            }
            if (k == nSub) {
                return i;
            }
        }
        return -1;
    }

    static int CompareN(PCXSTR a, int na, PCXSTR b, int nb, bool bNoCase) noexcept {
        int n = na < nb ? na : nb;
        for (int i = 0; i < n; ++i) {
            XCHAR ca = bNoCase ? StringTraits::ToLower(a[i]) : a[i];
            XCHAR cb = bNoCase ? StringTraits::ToLower(b[i]) : b[i];
            int d = StringTraits::CompareChar(ca, cb);
            if (d != 0) {
                return d < 0 ? -1 : 1;
            }
        }
        return na < nb ? -1 : (na > nb ? 1 : 0);
    }

    static CStringT Concatenate(const CStringT& owner, PCXSTR p1, int n1, PCXSTR p2, int n2) {
        CStringT out(owner.GetManager());
        int nLength = detail::AddLengths(n1, n2);
        PXSTR dst = out.GetBuffer(nLength);
        CThisSimpleString::CopyChars(dst, p1, n1);
        CThisSimpleString::CopyChars(dst + n1, p2, n2);
        out.ReleaseBufferSetLength(nLength);
        return out;
    }

    int InsertN(int iIndex, PCXSTR psz, int n) {
        int nLength = this->GetLength();
        if (iIndex < 0) {
            iIndex = 0;
        }
        if (iIndex > nLength) {
            iIndex = nLength;
        }
        if (n > 0) {
            CStringT out(this->GetManager());
            int nNew = detail::AddLengths(nLength, n);
            PXSTR dst = out.GetBuffer(nNew);
            CThisSimpleString::CopyChars(dst, this->GetString(), iIndex);
            CThisSimpleString::CopyChars(dst + iIndex, psz, n);
            CThisSimpleString::CopyChars(dst + iIndex + n, this->GetString() + iIndex,
                                         nLength - iIndex);
            out.ReleaseBufferSetLength(nNew);
            *this = out;
        }
        return this->GetLength();
    }

    template <class F>
    CStringT& Transform(F f) {
        int nLength = this->GetLength();
        if (nLength > 0) {
            PXSTR p = this->GetBuffer();
            for (int i = 0; i < nLength; ++i) {
                p[i] = f(p[i]);
            }
            this->ReleaseBufferSetLength(nLength);
        }
        return *this;
    }

    template <class F>
    CStringT& TrimEnds(bool bLeft, bool bRight, F isTarget) {
        int nLength = this->GetLength();
        PCXSTR src = this->GetString();
        int first = 0;
        int end = nLength;
        if (bLeft) {
            while (first < end && isTarget(src[first])) {
                ++first;
            }
        }
        if (bRight) {
            while (end > first && isTarget(src[end - 1])) {
                --end;
            }
        }
        if (first == 0 && end == nLength) {
            return *this;
        }
        if (first == 0) {
            this->Truncate(end);
        } else {
            PXSTR p = this->GetBuffer();
            CThisSimpleString::CopyCharsOverlapped(p, p + first, end - first);
            this->ReleaseBufferSetLength(end - first);
        }
        return *this;
    }

    template <typename Y>
    void AssignConverted(const Y* pch, int nLength) {
        if (nLength < 0 || (pch == nullptr && nLength > 0)) {
            detail::ThrowInvalidArg();
        }
        if (nLength == 0) {
            this->Empty();
            return;
        }
        int nDest = StringTraits::GetBaseTypeLength(pch, nLength);
        PXSTR dst = this->GetBuffer(nDest);
        StringTraits::ConvertToBaseType(dst, nDest, pch, nLength);
        this->ReleaseBufferSetLength(nDest);
    }

    // Formats apart and then stores, so that arguments may point into this string and a failure
    // leaves it unchanged.
    void FormatInto(PCXSTR pszFormat, va_list args, bool bAppend) {
        if (pszFormat == nullptr) {
            detail::ThrowInvalidArg();
        }
        XCHAR* pOut = nullptr;
        va_list copy;
        va_copy(copy, args);
        int n = detail::FormatAlloc(&pOut, pszFormat, copy);
        va_end(copy);
        if (n == -2) {
            detail::ThrowMemory();
        }
        if (n < 0) {
            detail::ThrowInvalidArg();
        }
        try {
            if (bAppend) {
                this->Append(pOut, n);
            } else {
                this->SetString(pOut, n);
            }
        } catch (...) {
            std::free(pOut);
            throw;
        }
        std::free(pOut);
    }
};

typedef CStringT<char, StrTraitATL<char, ChTraitsCRT<char>>> CAtlStringA;
typedef CStringT<wchar_t, StrTraitATL<wchar_t, ChTraitsCRT<wchar_t>>> CAtlStringW;
typedef CAtlStringA CAtlString;
typedef CAtlStringA CStringA;
typedef CAtlStringW CStringW;
typedef CAtlStringA CString;

// The default string manager, as the library's start-up code names it.
inline CAtlStringMgr& g_defaultStrMgr = AtlGetDefaultStringMgr();

}  // namespace ATL

// Code written against the class library uses the string names unqualified as well.
typedef ATL::CStringA CStringA;
typedef ATL::CStringW CStringW;
typedef ATL::CString CString;
