// libcurl is loaded on the first network call instead of at process start: libcurl and the
// libraries it brings (TLS, Kerberos, LDAP, SSH, RTMP, ...) take about 4.5 MB of resident memory
// in every process that links the platform, most of which never touch the network. The functions
// the platform calls are defined here and forward to the library once it is loaded; they are weak,
// so a host that links libcurl itself keeps its own. A library that cannot be loaded makes every
// call fail as libcurl reports failure (CURLE_FAILED_INIT, a null handle).
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <mutex>

#include "base/dl_symbol.h"

namespace {

// The library's own functions, resolved together once.
struct CurlFunctions {
    CURLcode (*global_init)(long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
    void (*slist_free_all)(curl_slist*) = nullptr;
    CURLU* (*url)() = nullptr;
    CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
    CURLUcode (*url_get)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
    void (*url_cleanup)(CURLU*) = nullptr;
    void (*free)(void*) = nullptr;
    bool loaded = false;
};

const CurlFunctions& curl() {
    static CurlFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] {
        // The soname of the libcurl the platform is built against; never closed.
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return;
        }
        CurlFunctions f;
        f.loaded = trv::dl_symbol(library, "curl_global_init", f.global_init) &&
                   trv::dl_symbol(library, "curl_easy_init", f.easy_init) &&
                   trv::dl_symbol(library, "curl_easy_setopt", f.easy_setopt) &&
                   trv::dl_symbol(library, "curl_easy_getinfo", f.easy_getinfo) &&
                   trv::dl_symbol(library, "curl_easy_perform", f.easy_perform) &&
                   trv::dl_symbol(library, "curl_easy_cleanup", f.easy_cleanup) &&
                   trv::dl_symbol(library, "curl_slist_append", f.slist_append) &&
                   trv::dl_symbol(library, "curl_slist_free_all", f.slist_free_all) &&
                   trv::dl_symbol(library, "curl_url", f.url) &&
                   trv::dl_symbol(library, "curl_url_set", f.url_set) &&
                   trv::dl_symbol(library, "curl_url_get", f.url_get) &&
                   trv::dl_symbol(library, "curl_url_cleanup", f.url_cleanup) &&
                   trv::dl_symbol(library, "curl_free", f.free);
        if (f.loaded) {
            functions = f;
        }
    });
    return functions;
}

// The kind of the one argument that follows an option, from the option's number (curl.h groups
// them by type in blocks of 10000).
enum class ArgKind { Long, Pointer, Function, OffT };

ArgKind option_kind(CURLoption option) {
    long n = static_cast<long>(option);
    if (n < CURLOPTTYPE_OBJECTPOINT) {
        return ArgKind::Long;
    }
    if (n < CURLOPTTYPE_FUNCTIONPOINT) {
        return ArgKind::Pointer;
    }
    if (n < CURLOPTTYPE_OFF_T) {
        return ArgKind::Function;
    }
    if (n < CURLOPTTYPE_BLOB) {
        return ArgKind::OffT;
    }
    return ArgKind::Pointer;
}

}  // namespace

extern "C" {

__attribute__((weak)) CURLcode curl_global_init(long flags) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.global_init(flags) : CURLE_FAILED_INIT;
}

__attribute__((weak)) CURL* curl_easy_init(void) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.easy_init() : nullptr;
}

__attribute__((weak)) CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    const CurlFunctions& f = curl();
    if (!f.loaded) {
        return CURLE_FAILED_INIT;
    }
    va_list args;
    va_start(args, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    switch (option_kind(option)) {
        case ArgKind::Long:
            result = f.easy_setopt(handle, option, va_arg(args, long));
            break;
        case ArgKind::Pointer:
            result = f.easy_setopt(handle, option, va_arg(args, void*));
            break;
        case ArgKind::Function:
            result = f.easy_setopt(handle, option, va_arg(args, void (*)()));
            break;
        case ArgKind::OffT:
            result = f.easy_setopt(handle, option, va_arg(args, curl_off_t));
            break;
    }
    va_end(args);
    return result;
}

__attribute__((weak)) CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    const CurlFunctions& f = curl();
    if (!f.loaded) {
        return CURLE_FAILED_INIT;
    }
    // Every kind of information is written through a pointer.
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return f.easy_getinfo(handle, info, out);
}

__attribute__((weak)) CURLcode curl_easy_perform(CURL* handle) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.easy_perform(handle) : CURLE_FAILED_INIT;
}

__attribute__((weak)) void curl_easy_cleanup(CURL* handle) {
    const CurlFunctions& f = curl();
    if (f.loaded) {
        f.easy_cleanup(handle);
    }
}

__attribute__((weak)) curl_slist* curl_slist_append(curl_slist* list, const char* text) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.slist_append(list, text) : nullptr;
}

__attribute__((weak)) void curl_slist_free_all(curl_slist* list) {
    const CurlFunctions& f = curl();
    if (f.loaded) {
        f.slist_free_all(list);
    }
}

__attribute__((weak)) CURLU* curl_url(void) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.url() : nullptr;
}

__attribute__((weak)) CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content,
                                             unsigned int flags) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.url_set(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

__attribute__((weak)) CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** content,
                                             unsigned int flags) {
    const CurlFunctions& f = curl();
    return f.loaded ? f.url_get(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

__attribute__((weak)) void curl_url_cleanup(CURLU* url) {
    const CurlFunctions& f = curl();
    if (f.loaded) {
        f.url_cleanup(url);
    }
}

__attribute__((weak)) void curl_free(void* p) {
    const CurlFunctions& f = curl();
    if (f.loaded) {
        f.free(p);
    }
}

}  // extern "C"
