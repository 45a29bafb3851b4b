/* The two variadic functions of the libcurl that curl_lazy.cpp loads on first use. They are C:
 * C++ leaves va_start after a parameter of enumeration type undefined (the type is promoted), C
 * does not (an enumeration is compatible with its integer type). Weak, as the others are. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <stdarg.h>

int trv_curl_variadic(CURLcode (**setopt)(CURL*, CURLoption, ...),
                      CURLcode (**getinfo)(CURL*, CURLINFO, ...));

/* The kind of the one argument that follows an option, from the option's number (curl.h groups
 * them by type in blocks of 10000). */
enum arg_kind { ARG_LONG, ARG_POINTER, ARG_FUNCTION, ARG_OFF_T };

static enum arg_kind option_kind(CURLoption option) {
    long n = (long)option;
    if (n < CURLOPTTYPE_OBJECTPOINT) {
        return ARG_LONG;
    }
    if (n < CURLOPTTYPE_FUNCTIONPOINT) {
        return ARG_POINTER;
    }
    if (n < CURLOPTTYPE_OFF_T) {
        return ARG_FUNCTION;
    }
    if (n < CURLOPTTYPE_BLOB) {
        return ARG_OFF_T;
    }
    return ARG_POINTER;
}

__attribute__((weak)) CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    if (!trv_curl_variadic(&setopt, &getinfo)) {
        return CURLE_FAILED_INIT;
    }
    va_list args;
    va_start(args, option);
    CURLcode result = CURLE_BAD_FUNCTION_ARGUMENT;
    switch (option_kind(option)) {
        case ARG_LONG:
            result = setopt(handle, option, va_arg(args, long));
            break;
        case ARG_POINTER:
            result = setopt(handle, option, va_arg(args, void*));
            break;
        case ARG_FUNCTION:
            result = setopt(handle, option, va_arg(args, void (*)(void)));
            break;
        case ARG_OFF_T:
            result = setopt(handle, option, va_arg(args, curl_off_t));
            break;
    }
    va_end(args);
    return result;
}

__attribute__((weak)) CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
    CURLcode (*setopt)(CURL*, CURLoption, ...);
    CURLcode (*getinfo)(CURL*, CURLINFO, ...);
    if (!trv_curl_variadic(&setopt, &getinfo)) {
        return CURLE_FAILED_INIT;
    }
    /* Every kind of information is written through a pointer. */
    va_list args;
    va_start(args, info);
    void* out = va_arg(args, void*);
    va_end(args);
    return getinfo(handle, info, out);
}
