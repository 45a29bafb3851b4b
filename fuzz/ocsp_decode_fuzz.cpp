// Feeds arbitrary bytes to the OCSP client's decoders: the request message and the client
// request's import, the response message, the basic response and the client response's import.
// Whatever imports is read through every getter and exported again, and must give back the
// bytes it came from; a failed import must leave the object not imported.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ocsp/ocsp_client.h"

using namespace Trovane;
using namespace Trovane::PKI::OCSP;
using namespace Trovane::PKI::OCSP::Client;

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }
}

template <class F>
bool raises(F f) {
    try {
        f();
    } catch (const ATL::CAtlException&) {
        return true;
    }
    return false;
}

void readResponse(const CResponse& r, const CBlob& input) {
    unsigned long size = 0;
    r.Export(nullptr, &size);
    check(size == input.cbData(), "response export size");
    if (r.get_Status() != successful) {
        check(raises([&] { r.get_SRNumber(); }), "getter of an unsuccessful response");
        return;
    }
    r.get_ProducedAt();
    r.get_responderID();
    r.get_HasNonce();
    r.get_AdditionalExtensions();
    unsigned long n = r.get_SRNumber();
    for (unsigned long i = 0; i < n; ++i) {
        CCertID id = r.get_SRCertID(i);
        check(r.get_SRIndexByCertID(id) <= i, "look-up by CertID");
        r.get_SRStatus(i);
        r.get_SRRevTime(i);
        r.get_SRRevReason(i);
        r.get_SRNextUpdate(i);
        r.get_SRArchiveCutoff(i);
        r.get_SRCRLReference(i);
        r.get_SRHistoricalRequest(i);
        r.get_SRAdditionalExtensions(i);
    }
    check(raises([&] { r.get_SRStatus(n); }), "index past the end");
    // Without any responder certificate judged, no single response is relied on.
    if (n > 0) {
        check(raises([&] { r.VerifySR(0, nullptr, nullptr); }), "VerifySR before the responder");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A platform home of its own: the client reads its policy from it.
    static std::string home = "/tmp/ocsp_decode_fuzz." + std::to_string(getpid());
    mkdir(home.c_str(), 0700);
    setenv("TROVANE_HOME", home.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBlob input(data, size);

    try {
        CRequestMessage m;
        m.decode(input);
        CBlob again = m.encode();
        CRequestMessage second;
        second.decode(again);
        check(second.encode() == again, "request re-encoding is stable");
    } catch (const ATL::CAtlException&) {
    }

    try {
        CRequest r;
        r.Import(const_cast<unsigned char*>(data), (unsigned long)size);
        unsigned long n = 0;
        r.Export(nullptr, &n);
        check(n == size, "imported request exports its bytes");
        for (unsigned long i = 0; i < r.get_SRNumber(); ++i) {
            r.get_SRCertID(i);
            r.get_SRHistoricalRequest(i);
            r.get_SRServiceLocator(i);
            r.get_SRCRLLocator(i);
            r.VerifySR(i, nullptr);
        }
    } catch (const ATL::CAtlException&) {
    }

    try {
        CBasicResponse b;
        b.decode(input);
        CBasicResponse copy(b);
        CBlob again = copy.encode();
        CBasicResponse second;
        second.decode(again);
        check(second.encode() == again, "basic response re-encoding is stable");
    } catch (const ATL::CAtlException&) {
    }

    CResponse r;
    try {
        r.Import(data, (unsigned long)size, nullptr);
    } catch (const ATL::CAtlException&) {
        check(raises([&] { r.get_Status(); }), "a failed import keeps nothing");
        return 0;
    }
    try {
        readResponse(r, input);
        CResponse copy(r);
        readResponse(copy, input);
    } catch (const ATL::CAtlException&) {
        std::fprintf(stderr, "an imported response failed to read\n");
        std::abort();
    }
    return 0;
}
