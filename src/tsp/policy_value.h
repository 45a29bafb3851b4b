// Holders of one administrator policy value each, read from the configuration store under
// "\config\cades\<section>\<name>": a number, a switch, a text and a list of texts. The time-stamp
// client ("tsppolicy"), the OCSP client ("ocsppolicy") and the chain validation engine
// ("cadespolicy") read their policies with them.
//
// Absent values are never an error: a number or a switch takes its default, a text keeps what
// the holder had, a list is empty and not present. A text or list that exists but cannot be
// read raises ATL::CAtlException with the store's error as an HRESULT and leaves the holder as
// it was.
//
// The holders trace into the context given at construction; without one, into that of the
// section's owner ("tsp" for tsppolicy, "ocsp" for ocsppolicy, "cades" otherwise). Values are
// traced with the user information of an address left out.
#pragma once

#include <set>
#include <string>

#include "support/support.h"
#include "tsp/private.h"

namespace Trovane {
namespace PKI {

// The trace context of the holders that are given none.
class CGPTraced {
public:
    CGPTraced() = default;
    // context is the address of a context variable (tsp_db_ctx, ...), read at every trace.
    explicit CGPTraced(TSupportDbContext_* const* context) : m_context(context) {}

protected:
    TSupportDbContext_* traceContext(const wchar_t* section) const;

private:
    TSupportDbContext_* const* m_context = nullptr;
};

class CGPLong : public CGPTraced {
public:
    using CGPTraced::CGPTraced;
    // The first argument is neither read nor written.
    void Load(wchar_t*& unused, wchar_t*& section, wchar_t const* name, long defaultValue);
    long value() const { return m_value; }
    operator long() const { return m_value; }

private:
    long m_value = 0;
};

class CGPBool : public CGPTraced {
public:
    using CGPTraced::CGPTraced;
    void Load(wchar_t*& unused, wchar_t*& section, wchar_t const* name, bool defaultValue);
    bool value() const { return m_value; }
    operator bool() const { return m_value; }

private:
    bool m_value = false;
};

class CGPString : public CGPTraced {
public:
    using CGPTraced::CGPTraced;
    // An absent value leaves the held text as it was.
    void Load(wchar_t*& unused, wchar_t*& section, wchar_t const* name);
    const std::wstring& value() const { return m_value; }

private:
    std::wstring m_value;
};

class CGPStrings : public CGPTraced {
public:
    using CGPTraced::CGPTraced;
    // companion names a value that belongs with the list; it is not read. With normalize, blanks
    // are removed from each entry and ASCII letters upper-cased.
    void Load(wchar_t*& unused, wchar_t*& section, wchar_t const* name, wchar_t const* companion,
              bool normalize);
    // The entries, ordered by code unit, each once.
    const std::set<std::wstring>& values() const { return m_values; }
    // False when the list was absent: its owner applies no restriction then.
    bool present() const { return m_present; }

private:
    std::set<std::wstring> m_values;
    bool m_present = false;
};

// The configuration path "\config\cades\<section>\<name>" as UTF-8; raises E_INVALIDARG for text
// that is not valid UTF-32.
std::string PolicyValuePath(const wchar_t* section, const wchar_t* name);

// The text with the user information of an address ("user:password@") left out, for traces.
std::string TextForTrace(const std::string& text);

}  // namespace PKI
}  // namespace Trovane
