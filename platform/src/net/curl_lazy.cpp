// libcurl is loaded on the first network call instead of at process start: libcurl and the
// libraries it brings (TLS, Kerberos, LDAP, SSH, RTMP, ...) take about 4.5 MB of resident memory
// in every process that links the platform, most of which never touch the network. The functions
// the platform calls are defined here and forward to the library once it is loaded; they are weak,
// so a host that links libcurl itself keeps its own. A library that cannot be loaded makes every
// call fail as libcurl reports failure (CURLE_FAILED_INIT, a null handle), and the loader's reason
// is kept for curl_load_error. The two variadic functions are in curl_lazy_varargs.c.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>

#include "base/dl_symbol.h"
#include "net/http.h"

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
    std::string error;  // the loader's reason when loaded is false
};

const CurlFunctions& curl() {
    static CurlFunctions functions;
    static std::once_flag once;
    std::call_once(once, [] {
        // The soname of the libcurl the platform is built against; never closed.
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            const char* reason = dlerror();
            functions.error = reason != nullptr ? reason : "libcurl.so.4 could not be loaded";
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
        } else {
            const char* reason = dlerror();
            functions.error = reason != nullptr ? reason : "libcurl.so.4 lacks a function";
        }
    });
    return functions;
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

// The loaded library's two variadic functions, for curl_lazy_varargs.c; false when it is missing.
int trv_curl_variadic(CURLcode (**setopt)(CURL*, CURLoption, ...),
                      CURLcode (**getinfo)(CURL*, CURLINFO, ...)) {
    const CurlFunctions& f = curl();
    *setopt = f.easy_setopt;
    *getinfo = f.easy_getinfo;
    return f.loaded ? 1 : 0;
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

namespace trv {
namespace net {

std::string curl_load_error() {
    return curl().error;
}

}  // namespace net
}  // namespace trv
