// Decodes arbitrary bytes as the time-stamp client's messages: the Authenticode time-stamp request
// (CMSRequest) and reply (CMSStamp). A decode either succeeds or raises and leaves the object as
// it was; a request that decodes must encode again to bytes that decode to the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tsp/ms_messages.h"

namespace {

using Trovane::CBlob;
using Trovane::PKI::TSP::CMSRequest;
using Trovane::PKI::TSP::CMSStamp;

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

void request(const CBlob& bytes) {
    CMSRequest value;
    if (!runs([&] { value.decode(bytes); })) {
        if (*value.get_timeStampAlgorithm() != '\0' || value.get_attributes() != nullptr ||
            !value.get_contentInfo().get_content().empty()) {
            failure("CMSRequest: a failed decode changed the value");
        }
        return;
    }
    CBlob encoded;
    if (!runs([&] { encoded = value.encode(); })) {
        return;  // decoded but not encodable (an open type the table refuses)
    }
    CMSRequest again;
    if (!runs([&] { again.decode(encoded); }) || again.encode() != encoded) {
        failure("CMSRequest: its own encoding does not read back");
    }
}

void reply(const CBlob& bytes) {
    CMSStamp value;
    if (!runs([&] { value.decode(bytes); })) {
        if (!value.get_content().empty() || value.get_certificates() != nullptr) {
            failure("CMSStamp: a failed decode changed the value");
        }
        return;
    }
    // What decoded can be inspected.
    runs([&] { value.get_signerInfo(); });
    CMSStamp copy = value;
    if (copy.get_content() != value.get_content()) {
        failure("CMSStamp: a copy differs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CBlob bytes(data, size);
    request(bytes);
    reply(bytes);
    return 0;
}
