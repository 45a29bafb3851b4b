// Linked into the verification fuzz targets in place of libcurl's transfer: every time-stamp, OCSP,
// CRL or certificate retrieval fails at once as unreachable, whatever address a hostile input
// names, so runs never go online, stay fast and give the same result every time.
#include <curl/curl.h>

extern "C" CURLcode curl_easy_perform(CURL*) {
    return CURLE_COULDNT_CONNECT;
}
