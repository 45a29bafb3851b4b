// Imports arbitrary bytes into the time-stamp client: as a reply into its stamp, alone and against
// a fixed request (the request of the seed reply tsr.der when it can be read, else one of a fixed
// imprint), and as a foreign request into its request. A refused reply leaves an empty stamp, a
// reply accepted against the request carries the request's imprint, a refused request leaves the
// request that was there, and an accepted request is sent as the very bytes given.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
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

// The request replies are bound to: the seed corpus's tsq.der, or a request of a fixed imprint.
const CRequest& fixedRequest() {
    static const CRequest* const fixed = [] {
        CRequest* r = new CRequest;
        std::ifstream in(TRV_FUZZ_CORPUS_DIR "/tsq.der", std::ios::binary);
        std::vector<unsigned char> der((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
        if (der.empty() ||
            !runs([&] { r->Import(der.data(), static_cast<unsigned long>(der.size())); })) {
            r->put_UseNonce(false);
            const unsigned char hash[32] = {1};
            r->put_DataHash(hash, sizeof(hash));
        }
        return r;
    }();
    return *fixed;
}

std::vector<unsigned char> imprint(const CRequest& r) {
    unsigned long size = 0;
    r.get_DataHash(nullptr, &size);
    std::vector<unsigned char> out(size);
    r.get_DataHash(out.data(), &size);
    out.resize(size);
    return out;
}

void stampForRequest(const uint8_t* data, size_t size) {
    const CRequest& r = fixedRequest();
    CStamp s;
    if (!runs([&] { s.Import(data, static_cast<unsigned long>(size), &r); })) {
        if (runs([&] { s.get_Status(); }) || runs([&] { s.get_Time(); })) {
            failure("CStamp: a reply refused against the request left fields behind");
        }
        return;
    }
    // A reply that carries no token (a refusal by the authority) has no imprint to compare.
    unsigned long n = 0;
    if (!runs([&] { s.get_DataHash(nullptr, &n); })) {
        return;
    }
    std::vector<unsigned char> got(n);
    runs([&] { s.get_DataHash(got.data(), &n); });
    got.resize(n);
    if (got != imprint(r)) {
        failure("CStamp: a reply accepted against the request carries another imprint");
    }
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
    stampForRequest(data, size);
    request(data, size);
    return 0;
}
