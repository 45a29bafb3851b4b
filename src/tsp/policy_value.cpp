// Policy-value holders over the configuration store.
#include "tsp/policy_value.h"

#include <cwchar>
#include <vector>

#include "atl/atlexcept.h"
#include "common/trace_line.h"
#include "provider/pkirequest.h"
#include "trovane_common.h"
#include "win32/winerror.h"

namespace Trovane {
namespace PKI {

namespace {

// Converts in two passes: the call with a null destination only measures, the second one writes.
// Null text gives an empty string, and text that cannot be converted raises E_INVALIDARG before
// anything is allocated.
std::string narrowText(const wchar_t* text) {
    if (text == nullptr) {
        return std::string();
    }
    size_t n = safe_wcsrtombs(nullptr, text, 0);
    if (n == (size_t)-1) {
        ATL::AtlThrow(E_INVALIDARG);
    }
    // One char more than the text leaves the second pass room for the terminator, which the resize
    // cuts off again: for "abc" n is 3, the buffer 4, the result 3 long.
    std::string out(n + 1, '\0');
    safe_wcsrtombs(&out[0], text, out.size());
    out.resize(n);
    return out;
}

// One entry of a stored list, UTF-8 to wide text.
std::wstring wideText(const std::string& text) {
    // The text is handed over without its length, so it ends at its first NUL even when the string
    // holds more.
    size_t n = safe_mbsrtowcs(nullptr, text.c_str(), 0);
    if (n == (size_t)-1) {
        ATL::AtlThrow(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION));
    }
    std::wstring out(n + 1, L'\0');
    safe_mbsrtowcs(&out[0], text.c_str(), out.size());
    out.resize(n);
    return out;
}

// The store answers with Win32 codes; the exception carries them as failure HRESULTs.
[[noreturn]] void raiseStoreError(int result) {
    // Code 2, for example, becomes 0x80070002. Zero would stay zero, a success code, so the
    // loaders come here only with a non-zero result.
    ATL::AtlThrow(HRESULT_FROM_WIN32(static_cast<unsigned long>(result)));
}

}  // namespace

TSupportDbContext_* CGPTraced::traceContext(const wchar_t* section) const {
    // The given variable is dereferenced here, not at construction, so a context assigned to it
    // later is still used; the variable must outlive the holder.
    if (m_context != nullptr) {
        return *m_context;
    }
    // The section names are compared exactly, case included; a null section falls through to the
    // last return.
    if (section != nullptr && std::wcscmp(section, L"tsppolicy") == 0) {
        return tsp_db_ctx;
    }
    if (section != nullptr && std::wcscmp(section, L"ocsppolicy") == 0) {
        return ocsp_db_ctx;
    }
    return cades_db_ctx;
}

// A null section or name becomes an empty part and its backslash stays: section "tsppolicy" with a
// null name gives "\config\cades\tsppolicy\".
std::string PolicyValuePath(const wchar_t* section, const wchar_t* name) {
    std::wstring key = L"\\config\\cades\\";
    key += section != nullptr ? section : L"";
    key += L"\\";
    key += name != nullptr ? name : L"";
    return narrowText(key.c_str());
}

std::string TextForTrace(const std::string& text) {
    return PKIAddressForTrace(text);
}

void CGPLong::Load(wchar_t*&, wchar_t*& section, wchar_t const* name, long defaultValue) {
    const std::string key = PolicyValuePath(section, name);
    TSupportDbContext_* ctx = traceContext(section);
    TRV_TRACE_TO(ctx, "Loading policy \"%s\" ...\n", key.c_str());
    long value = 0;
    // Any non-zero result, not just that of an absent value, leads to the default. Reading into a
    // local keeps whatever a failed call wrote out of m_value.
    if (support_registry_get_long(key.c_str(), &value) == 0) {
        m_value = value;
        return;
    }
    m_value = defaultValue;
    TRV_TRACE_TO(ctx, "Loading default value of policy \"%s\" ...\n", key.c_str());
}

void CGPBool::Load(wchar_t*&, wchar_t*& section, wchar_t const* name, bool defaultValue) {
    const std::string key = PolicyValuePath(section, name);
    TSupportDbContext_* ctx = traceContext(section);
    TRV_TRACE_TO(ctx, "Loading policy \"%s\" ...\n", key.c_str());
    // The store works on an int, so the switch passes through one; any non-zero number read back
    // counts as true.
    int value = defaultValue ? 1 : 0;
    if (support_registry_get_bool(key.c_str(), &value) == 0) {
        m_value = value != 0;
        return;
    }
    m_value = defaultValue;
    TRV_TRACE_TO(ctx, "Loading default value of policy \"%s\" ...\n", key.c_str());
}

void CGPString::Load(wchar_t*&, wchar_t*& section, wchar_t const* name) {
    const std::string key = PolicyValuePath(section, name);
    TSupportDbContext_* ctx = traceContext(section);
    TRV_TRACE_TO(ctx, "Loading policy \"%s\" ...\n", key.c_str());
    size_t len = 0;
    // This call only asks for the length. Whatever error it gives is taken as absence, while an
    // error of the second call below is raised.
    if (support_registry_get_string(key.c_str(), &len, nullptr) != 0) {
        TRV_TRACE_TO(ctx, "Loading policy \"%s\" ... param not found\n", key.c_str());
        return;
    }
    // The extra char keeps the buffer non-empty, and data() usable, even for a stored length of 0.
    std::vector<char> buffer(len + 1, '\0');
    // Goes in as the room available and comes back as the length used to build the text.
    size_t capacity = buffer.size();
    int result = support_registry_get_string(key.c_str(), &capacity, buffer.data());
    const std::string valueName = narrowText(name);
    if (result != 0) {
        TRV_TRACE_TO(ctx, "Loading policy failed \"%s\" ...\n", valueName.c_str());
        raiseStoreError(result);
    }
    std::string text(buffer.data(), capacity);
    // The conversion finishes before the assignment, so text that is not valid raises with the old
    // value still held.
    m_value = wideText(text);
    TRV_TRACE_TO(ctx, "Loading policy \"%s\" succeeded (%s).\n", valueName.c_str(),
                 TextForTrace(text).c_str());
}

void CGPStrings::Load(wchar_t*&, wchar_t*& section, wchar_t const* name, wchar_t const*,
                      bool normalize) {
    const std::string key = PolicyValuePath(section, name);
    TSupportDbContext_* ctx = traceContext(section);
    TRV_TRACE_TO(ctx, "Loading policy \"%s\" ...\n", key.c_str());
    m_present = false;
    size_t len = 0;
    if (support_registry_get_multi_string(key.c_str(), &len, nullptr) != 0) {
        TRV_TRACE_TO(ctx, "Loading multistring policy \"%s\" ... param not found\n", key.c_str());
        m_values.clear();
        return;
    }
    std::vector<char> buffer(len + 1, '\0');
    size_t capacity = buffer.size();
    int result = support_registry_get_multi_string(key.c_str(), &capacity, buffer.data());
    if (result != 0) {
        TRV_TRACE_TO(ctx, "Loading multistring policy failed \"%s\" ...\n", key.c_str());
        raiseStoreError(result);
    }
    // Each NUL within the stored length ends one entry; text after the last NUL is none.
    std::set<std::wstring> values;
    size_t begin = 0;
    // The buffer has one padding NUL beyond len, and the bound on len keeps it from ending an
    // entry of its own. With "a\0b\0", len is 4: the NUL at 1 ends "a", begin moves to 2, and the
    // NUL at 3 ends "b".
    for (size_t i = 0; i < capacity && i < len; ++i) {
        if (buffer[i] != '\0') {
            continue;
        }
        std::wstring entry = wideText(std::string(buffer.data() + begin, i - begin));
        begin = i + 1;
        // Done before the insert, so entries that differ only in blanks or ASCII case fall
        // together in the set: "ab 1c" and "AB1C" both become "AB1C". Only the space character is
        // dropped; tabs stay, as do letters outside a to z.
        if (normalize) {
            std::wstring normal;
            for (wchar_t c : entry) {
                if (c == L' ') {
                    continue;
                }
                normal += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
            }
            entry.swap(normal);
        }
        values.insert(entry);
    }
    m_values.swap(values);
    m_present = true;
    TRV_TRACE_TO(ctx, "Loading multistring policy \"%s\" succeeded.\n", key.c_str());
}

}  // namespace PKI
}  // namespace Trovane
