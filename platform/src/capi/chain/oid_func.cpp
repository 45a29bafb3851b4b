// OID functions: addresses installed by this process, and registrations in the configuration
// store that name a function of a module already loaded. A registration never loads a module:
// the store is outside input, and code is not taken from it.
#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/guarded.h"
#include "base/handles.h"
#include "capi/chain/chain_impl.h"
#include "support/process_state.h"
#include "support/support.h"
#include "support/work.h"

namespace trv::chain {

namespace {

// Encoding types 0 and X509_ASN_ENCODING name the same functions: chain policies are installed
// under either.
DWORD normal_encoding(DWORD encoding) {
    // The macro keeps the low 16 bits, so a message encoding in the high word is dropped:
    // 0x00010001 becomes 1, and 0x00010000 becomes 0, which the next line turns into
    // X509_ASN_ENCODING.
    DWORD e = GET_CERT_ENCODING_TYPE(encoding);
    return e == 0 ? X509_ASN_ENCODING : e;
}

// One text form for both kinds of identifier, so that tables and store paths can compare strings.
// The integer 1 becomes "#1", a dotted string stays as it is, and the string "#1" shares the key
// of the integer. Callers reject null first, because it would pass for the integer 0.
std::string oid_key(LPCSTR oid) {
    if (IS_INTOID(oid)) {
        return "#" + std::to_string(reinterpret_cast<uintptr_t>(oid));
    }
    return oid;
}

// The strings are copies, so the caller's array may go once it is installed. No reference is taken
// on the module that holds the function: the process must keep it loaded while the entry can be
// found.
struct Installed {
    std::string func;
    // Already through normal_encoding, as installed_function compares it with a value normalised
    // the same way.
    DWORD encoding;
    std::string oid;
    void* address;
};

// The address of the object is the handle given to callers, so a set must neither move nor be
// destroyed.
struct FunctionSet {
    std::string name;
};

// The mutex guards both vectors; take it before reading or changing either.
struct Tables {
    std::mutex mutex;
    std::vector<Installed> installed;                // first match wins
    // Held by pointer because the vector may reallocate as it grows, while the handles already
    // given out must stay valid.
    std::vector<std::unique_ptr<FunctionSet>> sets;  // kept for the life of the process
};

// Declared ahead because tables() registers it and it calls tables() itself.
void forget_installed();

Tables& tables() {
    static Tables t;
    // A process that forgets its state removes every address installed at run time.
    static const bool forgettable = (support_on_forget_process_state(&forget_installed), true);
    (void)forgettable;
    return t;
}

// Clears the installed addresses but leaves the sets, since callers may keep a set handle in a
// static variable, as CertVerifyCertificateChainPolicy does.
void forget_installed() {
    std::lock_guard<std::mutex> lock(tables().mutex);
    tables().installed.clear();
}

// A module reference held for a caller between Get and Free.
struct ModuleRef {
    // Null until registered_function stores a dlopen handle here. The object must not be copied:
    // each copy would close the same single reference.
    void* module = nullptr;
    ~ModuleRef() {
        if (module != nullptr) {
            dlclose(module);
        }
    }
};

HandleTable<ModuleRef>& module_refs() {
    static HandleTable<ModuleRef> table;
    return table;
}

// The encoding is masked but not normalised, so types 0 and 1 have separate keys here, unlike in
// the installed list. Encoding 1, function F, identifier 1 and value Dll give
// "\CRYPTOGRAPHY\OID\EncodingType 1\F\#1\Dll".
std::string registration_path(DWORD encoding, const char* func, LPCSTR oid, const char* value) {
    return "\\CRYPTOGRAPHY\\OID\\EncodingType " + std::to_string(GET_CERT_ENCODING_TYPE(encoding)) +
           "\\" + func + "\\" + oid_key(oid) + "\\" + value;
}

// Reads in two calls, the first for the length and the second for the text, then cuts the result
// to the length the second reports. When the second call fails, out is left filled with zero
// bytes, so a caller must not use it after false.
bool read_string(const std::string& path, std::string& out) {
    size_t len = 0;
    if (support_registry_get_string(path.c_str(), &len, nullptr) != 0) {
        return false;
    }
    out.assign(len + 1, '\0');
    len = out.size();
    if (support_registry_get_string(path.c_str(), &len, &out[0]) != 0) {
        return false;
    }
    out.resize(len);
    return true;
}

// The registered function of (func, encoding, oid) in a module already loaded, with a reference
// on that module; null when there is none.
void* registered_function(const char* func, DWORD encoding, LPCSTR oid, void*& module) {
    std::string dll;
    std::string name;
    bool found = false;
    // The exact encoding is tried first, then type 0 as the fallback. The first Dll value found
    // ends the search, even if its module turns out not to be loaded.
    for (DWORD e : {GET_CERT_ENCODING_TYPE(encoding), DWORD(0)}) {
        if (read_string(registration_path(e, func, oid, "Dll"), dll)) {
            found = true;
            if (!read_string(registration_path(e, func, oid, "FuncName"), name)) {
                // A failed read can leave zero bytes in name, which would count as a name below.
                // Cleared, it means the function has the name of the set.
                name.clear();
            }
            break;
        }
    }
    if (!found) {
        return nullptr;
    }
    // RTLD_NOLOAD yields a handle only for a module already in the process, and that handle counts
    // as one more reference to be closed. An empty Dll value stands for the program itself,
    // through the null file name.
    module = dlopen(dll.empty() ? nullptr : dll.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) {
        return nullptr;
    }
    void* address = dlsym(module, name.empty() ? func : name.c_str());
    if (address == nullptr) {
        dlclose(module);
        // Reset after closing, because module is the field of the caller's ModuleRef, whose
        // destructor would otherwise close it a second time.
        module = nullptr;
    }
    return address;
}

// Whether key is oid_key(oid), without making the key: asked at every policy check.
bool is_key_of(const std::string& key, LPCSTR oid) {
    if (!IS_INTOID(oid)) {
        return key == oid;
    }
    const std::string n = std::to_string(reinterpret_cast<uintptr_t>(oid));
    // For the integer 12, n is "12" and only "#12" matches. The size test keeps "#123" from
    // passing on its first digits.
    return key.size() == n.size() + 1 && key[0] == '#' && key.compare(1, n.size(), n) == 0;
}

// Scans in list order, so the position chosen at installation decides between duplicates. The
// address is copied out under the lock, since an entry may move or vanish once it is released.
void* installed_function(const std::string& func, DWORD encoding, LPCSTR oid) {
    const DWORD e = normal_encoding(encoding);
    std::lock_guard<std::mutex> lock(tables().mutex);
    for (const Installed& i : tables().installed) {
        if (i.encoding == e && i.func == func && is_key_of(i.oid, oid)) {
            return i.address;
        }
    }
    return nullptr;
}

// The handle of an address installed by the process: it holds no module, so it needs no entry
// of its own. Below 2^32, where no handle of the table lies.
HCRYPTOIDFUNCADDR const kInstalledAddress = reinterpret_cast<HCRYPTOIDFUNCADDR>(uintptr_t(1));

// Finds the handle by comparing addresses and never dereferences it, so null or a foreign value
// ends in E_INVALIDARG. The pointer returned stays valid after the lock is released because sets
// are not removed.
FunctionSet* function_set(HCRYPTOIDFUNCSET h) {
    std::lock_guard<std::mutex> lock(tables().mutex);
    for (const auto& s : tables().sets) {
        if (s.get() == h) {
            return s.get();
        }
    }
    fail(E_INVALIDARG);
}

bool bad_name(LPCSTR name) {
    // The integer test has to come before the dereference: a small integer is not an address that
    // can be read.
    return name == nullptr || IS_INTOID(name) || *name == '\0';
}

}  // namespace

}  // namespace trv::chain

using namespace trv::chain;

BOOL WINAPI CryptInstallOIDFunctionAddress(HMODULE, DWORD dwEncodingType, LPCSTR pszFuncName,
                                           DWORD cFuncEntry,
                                           const CRYPT_OID_FUNC_ENTRY rgFuncEntry[],
                                           DWORD dwFlags) {
    return trv::guarded([&] {
        if (bad_name(pszFuncName) || (cFuncEntry != 0 && rgFuncEntry == nullptr)) {
            trv::fail(E_INVALIDARG);
        }
        // Entries are checked and copied into a local list first, so one bad entry fails the call
        // with nothing installed, and the lock is held only for the insertion.
        std::vector<Installed> added;
        for (DWORD i = 0; i < cFuncEntry; ++i) {
            if (rgFuncEntry[i].pszOID == nullptr || rgFuncEntry[i].pvFuncAddr == nullptr) {
                trv::fail(E_INVALIDARG);
            }
            added.push_back({pszFuncName, normal_encoding(dwEncodingType),
                             oid_key(rgFuncEntry[i].pszOID), rgFuncEntry[i].pvFuncAddr});
        }
        std::lock_guard<std::mutex> lock(tables().mutex);
        auto& list = tables().installed;
        // The batch keeps its own order either way. With A in the list, installing B and C gives
        // B, C, A with the flag and A, B, C without it; the first match wins.
        list.insert((dwFlags & CRYPT_INSTALL_OID_FUNC_BEFORE_FLAG) ? list.begin() : list.end(),
                    added.begin(), added.end());
    });
}

// Asking twice for one name gives the same handle. Failure shows only as a null result, as the
// outcome of guarded is not returned.
HCRYPTOIDFUNCSET WINAPI CryptInitOIDFunctionSet(LPCSTR pszFuncName, DWORD) {
    HCRYPTOIDFUNCSET result = nullptr;
    trv::guarded([&] {
        if (bad_name(pszFuncName)) {
            trv::fail(E_INVALIDARG);
        }
        std::lock_guard<std::mutex> lock(tables().mutex);
        for (const auto& s : tables().sets) {
            if (s->name == pszFuncName) {
                result = s.get();
                return;
            }
        }
        tables().sets.push_back(std::make_unique<FunctionSet>(FunctionSet{pszFuncName}));
        result = tables().sets.back().get();
    });
    return result;
}

BOOL WINAPI CryptGetOIDFunctionAddress(HCRYPTOIDFUNCSET hFuncSet, DWORD dwEncodingType,
                                       LPCSTR pszOID, DWORD dwFlags, void** ppvFuncAddr,
                                       HCRYPTOIDFUNCADDR* phFuncAddr) {
    if (ppvFuncAddr != nullptr) {
        *ppvFuncAddr = nullptr;
    }
    if (phFuncAddr != nullptr) {
        *phFuncAddr = nullptr;
    }
    return trv::guarded([&] {
        if (pszOID == nullptr || ppvFuncAddr == nullptr || phFuncAddr == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        // Sets are kept for the life of the process: the name needs no copy.
        const std::string& func = function_set(hFuncSet)->name;
        if (void* address = installed_function(func, dwEncodingType, pszOID)) {
            *phFuncAddr = kInstalledAddress;
            *ppvFuncAddr = address;
            return;
        }
        // Owns the module from the moment the lookup stores it, so a failure before the handle is
        // handed out still closes the reference.
        auto ref = std::make_shared<ModuleRef>();
        void* address = nullptr;
        // With this flag only installed addresses count: the store is not read, address stays null
        // and the call fails as not found.
        if (!(dwFlags & CRYPT_GET_INSTALLED_OID_FUNC_FLAG)) {
            address = registered_function(func.c_str(), dwEncodingType, pszOID, ref->module);
        }
        if (address == nullptr) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        trv::work::Count(trv::work::Event::kOidModuleReferences);
        *phFuncAddr = reinterpret_cast<HCRYPTOIDFUNCADDR>(module_refs().add(std::move(ref)));
        *ppvFuncAddr = address;
    });
}

BOOL WINAPI CryptFreeOIDFunctionAddress(HCRYPTOIDFUNCADDR hFuncAddr, DWORD) {
    // Every installed address shares this one constant and no reference stands behind it, so it
    // can be freed any number of times.
    if (hFuncAddr == kInstalledAddress) {
        return TRUE;
    }
    return trv::guarded([&] { module_refs().remove(reinterpret_cast<uintptr_t>(hFuncAddr)); });
}

BOOL WINAPI CryptRegisterOIDFunction(DWORD dwEncodingType, LPCSTR pszFuncName, LPCSTR pszOID,
                                     LPCWSTR pwszDll, LPCSTR pszOverrideFuncName) {
    return trv::guarded([&] {
        // A null override means the function is exported under pszFuncName, while an empty one is
        // refused.
        if (bad_name(pszFuncName) || pszOID == nullptr ||
            (pszOverrideFuncName != nullptr && bad_name(pszOverrideFuncName))) {
            trv::fail(E_INVALIDARG);
        }
        std::string dll;
        if (pwszDll != nullptr && *pwszDll != L'\0') {
            // The length -1 makes the count include the terminator: "a.so" gives n = 5, and the
            // string is cut to 4 below.
            int n = WideCharToMultiByte(0, 0, pwszDll, -1, nullptr, 0, nullptr, nullptr);
            if (n <= 0) {
                trv::fail(E_INVALIDARG);
            }
            dll.assign(static_cast<size_t>(n), '\0');
            WideCharToMultiByte(0, 0, pwszDll, -1, &dll[0], n, nullptr, nullptr);
            dll.resize(static_cast<size_t>(n) - 1);
        }
        auto set = [&](const char* value, const std::string& text) {
            int rc = support_registry_set_string(
                registration_path(dwEncodingType, pszFuncName, pszOID, value).c_str(),
                text.c_str());
            if (rc != 0) {
                trv::fail(HRESULT_FROM_WIN32(static_cast<DWORD>(rc)));
            }
        };
        set("Dll", dll);
        set("FuncName", pszOverrideFuncName != nullptr ? pszOverrideFuncName : "");
        // A registration outlives the process, as installing an address does not.
        int rc = support_registry_save();
        if (rc != 0) {
            trv::fail(HRESULT_FROM_WIN32(static_cast<DWORD>(rc)));
        }
    });
}

BOOL WINAPI CryptUnregisterOIDFunction(DWORD dwEncodingType, LPCSTR pszFuncName, LPCSTR pszOID) {
    return trv::guarded([&] {
        if (bad_name(pszFuncName) || pszOID == nullptr) {
            trv::fail(E_INVALIDARG);
        }
        // The Dll value is what makes a registration exist for registered_function, so its absence
        // is the error. Only the key of this encoding is touched: a registration under type 0
        // still answers for other encodings.
        if (support_registry_delete_value(
                registration_path(dwEncodingType, pszFuncName, pszOID, "Dll").c_str()) != 0) {
            trv::fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
        }
        // The result is ignored because a leftover FuncName is not looked at once Dll is gone.
        support_registry_delete_value(
            registration_path(dwEncodingType, pszFuncName, pszOID, "FuncName").c_str());
    });
}
