// Imports arbitrary bytes into the time-stamp client: as a reply into its stamp and as a foreign
// request into its request. A refused reply leaves an empty stamp, a refused request leaves the
// request that was there, and an accepted request is sent as the very bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "tsp/client.h"
#include "tsp/tsp_messages.h"

namespace {

using Trovane::PKI::TSP::Client::CRequest;
using Trovane::PKI::TSP::Client::CStamp;

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

template <class F>
bool runs(F f) {
    try {
        f();
        return true;
    } catch (const ATL::CAtlException&) {
        return false;
    }
}

std::vector<unsigned char> exported(CRequest& r) {
    unsigned long size = 0;
    r.Export(nullptr, &size);
    std::vector<unsigned char> out(size);
    r.Export(out.data(), &size);
    out.resize(size);
    return out;
}

void stamp(const uint8_t* data, size_t size) {
    CStamp s;
    if (!runs([&] { s.Import(data, static_cast<unsigned long>(size), nullptr); })) {
        if (runs([&] { s.get_Status(); }) || runs([&] { s.get_Time(); })) {
            failure("CStamp: a refused import left fields behind");
        }
        return;
    }
    // What was imported can be read, exported and ordered.
    unsigned long n = 0;
    runs([&] { s.Export(nullptr, &n); });
    runs([&] { s.get_SerialNumber(nullptr, &n); });
    runs([&] { s.get_TSABlob(nullptr, &n); });
    runs([&] { s.get_StatusString(); });
    CStamp copy(s);
    runs([&] { copy.Compare(&s); });
}

void request(const uint8_t* data, size_t size) {
    CRequest r;
    r.put_UseNonce(false);
    const unsigned char hash[32] = {1};
    r.put_DataHash(hash, sizeof(hash));
    std::vector<unsigned char> before = exported(r);
    std::vector<unsigned char> given(data, data + size);
    if (!runs([&] { r.Import(given.data(), static_cast<unsigned long>(given.size())); })) {
        if (exported(r) != before) {
            failure("CRequest: a refused import changed the request");
        }
        return;
    }
    if (exported(r) != given) {
        failure("CRequest: an imported request is not sent as given");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    stamp(data, size);
    request(data, size);
    return 0;
}
