// Decodes arbitrary bytes with the decode() of the CAdES reference and value classes (complete
// certificate and revocation references, CRL and OCSP identifiers, revocation values). A decode
// either succeeds or raises and leaves the value as it was; what decodes and encodes must read
// back to a value that encodes to the same bytes, and references read in place must read as the
// type library reads them.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "validation/evidence/cades_refs.h"

namespace {

using namespace Trovane::PKI::CAdES;
using Trovane::CBlob;

[[noreturn]] void failure(const char* what, const char* type) {
    std::fprintf(stderr, "%s: %s\n", type, what);
    std::abort();
}

template <class F>
bool runs(F f) {
    try {
        f();
        return true;
    } catch (const ATL::CAtlException&) {
        return false;
    } catch (...) {
        // Bare Win32 codes (13, 1901) are raised as CAtlException too; anything else is a fault.
        failure("unexpected exception", "cades_refs");
    }
}

// Values compared by their encoding (the list classes have no comparison of their own).
template <class T>
bool sameValue(const T& a, const T& b) {
    CBlob x, y;
    bool ex = runs([&] { x = a.encode(); });
    bool ey = runs([&] { y = b.encode(); });
    return ex == ey && x == y;
}

template <class T>
void valueClass(const char* name, const CBlob& input, const T& marker) {
    T value(marker);
    if (!runs([&] { value.decode(input); })) {
        if (!sameValue(value, marker)) {
            failure("failed decode changed the value", name);
        }
        return;
    }
    CBlob first;
    if (!runs([&] { first = value.encode(); })) {
        return;  // a decoded value need not be encodable (a time outside the UTCTime years)
    }
    T again(marker);
    CBlob second;
    if (!runs([&] { again.decode(first); }) || !runs([&] { second = again.encode(); }) ||
        !(second == first)) {
        failure("own encoding does not read back to the same bytes", name);
    }
}

// What revocation references read in place hold, the type library's reading of the same bytes
// holds too.
void refsInPlace(const CBlob& input) {
    CCompleteRevocationRefs inPlace;
    if (!ReadPlainRevocationRefs(input, inPlace)) {
        return;
    }
    CCompleteRevocationRefs whole;
    if (!runs([&] {
            Trovane::ASN1::asn1Decode<ASN1T_CompleteRevocationRefs_traits>(input, whole);
        })) {
        failure("read in place but refused by the type library", "CompleteRevocationRefs");
    }
    if (!sameValue(inPlace, whole)) {
        failure("read in place otherwise than by the type library", "CompleteRevocationRefs");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const CBlob input(data, size);
    CCrlIdentifier crlId;
    int number = 7;
    crlId.put_crlNumber(&number);
    CCrlValidatedID validated;
    validated.put_crlIdentifier(&crlId);
    CCRLListID crlList;
    crlList.push_back(validated);
    CCrlOcspRef ref;
    ref.put_crlids(&crlList);
    CCompleteRevocationRefs revRefs;
    revRefs.push_back(ref);
    CRevocationValues values;
    Trovane::CBlobList vals{CBlob(reinterpret_cast<const unsigned char*>("\x30\x00"), 2)};
    values.put_ocspVals(&vals);

    valueClass("CrlIdentifier", input, crlId);
    valueClass("CrlValidatedID", input, validated);
    valueClass("CRLListID", input, crlList);
    valueClass("CrlOcspRef", input, ref);
    valueClass("CompleteRevocationRefs", input, revRefs);
    refsInPlace(input);
    valueClass("CompleteCertificateRefs", input, CCompleteCertificateRefs());
    valueClass("RevocationValues", input, values);
    valueClass("OcspIdentifier", input, COcspIdentifier());
    valueClass("OcspResponsesID", input, COcspResponsesID());
    valueClass("OcspListID", input, COcspListID());
    return 0;
}
